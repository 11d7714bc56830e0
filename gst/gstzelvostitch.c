/*
 * zelvostitch: composes the frames of three side-by-side cameras into one
 * panorama with the zelvo library.
 *
 * The element is a GstVideoAggregator: the base class collects one frame
 * per input for each output time, maps each as a GstVideoFrame, and hands
 * them to aggregate_frames(). Here the three frames and the output frame
 * are described to Zelvo_ComposeImage by their plane pointers and strides,
 * so nothing is copied into packed frames; with more than one thread the
 * output rows are split into bands that the element's own thread pool
 * composes at the same time.
 *
 * Inputs: sink_0 is the left camera, sink_1 the centre, sink_2 the right;
 * each I420 or NV12 of the camera size the config file describes. The
 * output is I420 or NV12 of the current show mode's window. Input caps are
 * offered with the camera size first and any size after it, so that a
 * wrong size reaches the element and is reported in words rather than as
 * a bare negotiation failure upstream.
 *
 * With the enhance property on, the context's enhanced mode is on and each
 * frame's exposure is measured before it is composed; off (the default)
 * composes the exact panorama, byte for byte the library's.
 *
 * When it starts (READY to PAUSED) the element loads the config file and
 * checks that sink_0, sink_1 and sink_2 exist and are linked, and nothing
 * else; every failure is an error message on the bus.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstzelvostitch.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC (gst_zelvo_stitch_debug);
#define GST_CAT_DEFAULT gst_zelvo_stitch_debug

#define ZELVO_FORMATS "{ I420, NV12 }"

enum
{
  PROP_0,
  PROP_CONFIG_LOCATION,
  PROP_SHOW_MODE,
  PROP_THREADS,
  PROP_ENHANCE
};

#define DEFAULT_SHOW_MODE GST_ZELVO_STITCH_SHOW_MODE_FULL
#define DEFAULT_THREADS 0
#define DEFAULT_ENHANCE FALSE
#define MAX_THREADS 256
/* Bands per thread: a few, so that a thread slowed by other work on the
 * machine holds up the frame by a small band only. */
#define BANDS_PER_THREAD 4

static const char *const camera_names[3] = { "left", "centre", "right" };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink_%u",
    GST_PAD_SINK, GST_PAD_REQUEST,
    GST_STATIC_CAPS (GST_VIDEO_CAPS_MAKE (ZELVO_FORMATS)));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (GST_VIDEO_CAPS_MAKE (ZELVO_FORMATS)));

GType
gst_zelvo_stitch_show_mode_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    {GST_ZELVO_STITCH_SHOW_MODE_FULL,
        "The full panorama: every column some camera covers, all rows", "full"},
    {GST_ZELVO_STITCH_SHOW_MODE_CROPPED,
        "The cropped rectangle stored in the config file", "cropped"},
    {0, NULL, NULL}
  };

  if (g_once_init_enter (&type)) {
    GType t = g_enum_register_static ("GstZelvoStitchShowMode", values);
    g_once_init_leave (&type, t);
  }
  return (GType) type;
}

#define gst_zelvo_stitch_parent_class parent_class
G_DEFINE_TYPE (GstZelvoStitch, gst_zelvo_stitch, GST_TYPE_VIDEO_AGGREGATOR);
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (zelvostitch, "zelvostitch",
    GST_RANK_NONE, GST_TYPE_ZELVO_STITCH,
    GST_DEBUG_CATEGORY_INIT (gst_zelvo_stitch_debug, "zelvostitch", 0,
        "zelvo three-camera panorama stitcher"));

/* ---- pads ------------------------------------------------------------- */

/* The camera index of a pad named sink_0, sink_1 or sink_2; -1 for any
 * other name. */
static gint
camera_index (GstPad * pad)
{
  const gchar *name = GST_PAD_NAME (pad);
  if (name != NULL && strlen (name) == 6 && strncmp (name, "sink_", 5) == 0
      && name[5] >= '0' && name[5] <= '2')
    return name[5] - '0';
  return -1;
}

/* The three camera pads, each with a reference (NULL where missing). */
static void
get_camera_pads (GstZelvoStitch * self, GstVideoAggregatorPad * pads[3])
{
  GList *l;

  pads[0] = pads[1] = pads[2] = NULL;
  GST_OBJECT_LOCK (self);
  for (l = GST_ELEMENT (self)->sinkpads; l != NULL; l = l->next) {
    gint index = camera_index (GST_PAD (l->data));
    if (index >= 0 && pads[index] == NULL)
      pads[index] = gst_object_ref (l->data);
  }
  GST_OBJECT_UNLOCK (self);
}

static void
release_camera_pads (GstVideoAggregatorPad * pads[3])
{
  gint i;
  for (i = 0; i < 3; ++i)
    if (pads[i] != NULL)
      gst_object_unref (pads[i]);
}

static void
post_extra_pad_error (GstZelvoStitch * self, const gchar * pad_name)
{
  GST_ELEMENT_ERROR (self, STREAM, FAILED,
      ("zelvostitch takes exactly three inputs: sink_0 (left camera), "
          "sink_1 (centre) and sink_2 (right); %s is one too many.",
          pad_name), (NULL));
}

typedef struct
{
  gboolean linked[3];
  gchar *extra;                 /* the name of the first pad that is not a camera pad */
} PadCheck;

static gboolean
check_one_pad (GstElement * element, GstPad * pad, gpointer user_data)
{
  PadCheck *check = user_data;
  gint index = camera_index (pad);

  (void) element;
  if (index < 0) {
    if (check->extra == NULL)
      check->extra = g_strdup (GST_PAD_NAME (pad));
  } else if (gst_pad_is_linked (pad)) {
    check->linked[index] = TRUE;
  }
  return TRUE;
}

/* sink_0, sink_1 and sink_2 exist and are linked, and there is no other
 * sink pad; otherwise an error message and FALSE. */
static gboolean
check_pads (GstZelvoStitch * self)
{
  PadCheck check = { {FALSE, FALSE, FALSE}, NULL };
  GString *missing;
  guint n_linked = 0;
  gint i;

  gst_element_foreach_sink_pad (GST_ELEMENT (self), check_one_pad, &check);
  if (check.extra != NULL) {
    post_extra_pad_error (self, check.extra);
    g_free (check.extra);
    return FALSE;
  }
  missing = g_string_new (NULL);
  for (i = 0; i < 3; ++i) {
    if (check.linked[i]) {
      ++n_linked;
      continue;
    }
    if (missing->len > 0)
      g_string_append (missing, ", ");
    g_string_append_printf (missing, "sink_%d (%s)", i, camera_names[i]);
  }
  if (n_linked < 3) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("zelvostitch needs three linked inputs, sink_0 (left camera), "
            "sink_1 (centre) and sink_2 (right), but only %u %s linked; "
            "not linked: %s.", n_linked, n_linked == 1 ? "is" : "are",
            missing->str), (NULL));
    g_string_free (missing, TRUE);
    return FALSE;
  }
  g_string_free (missing, TRUE);
  return TRUE;
}

static GstPad *
gst_zelvo_stitch_request_new_pad (GstElement * element, GstPadTemplate * templ,
    const gchar * req_name, const GstCaps * caps)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (element);
  GstPad *pad;
  gboolean started;
  guint n_pads;

  pad = GST_ELEMENT_CLASS (parent_class)->request_new_pad (element, templ,
      req_name, caps);
  if (pad == NULL)
    return NULL;

  GST_OBJECT_LOCK (self);
  started = self->started;
  n_pads = element->numsinkpads;
  GST_OBJECT_UNLOCK (self);
  if (camera_index (pad) >= 0 && n_pads <= 3)
    return pad;

  if (started) {
    /* Streaming already: refuse the pad, and say why. */
    post_extra_pad_error (self, GST_PAD_NAME (pad));
    gst_element_release_request_pad (element, pad);
    return NULL;
  }
  /* Before the start the pad is kept, so that the pipeline gets built and
   * the check at the start reports it on the bus. */
  GST_WARNING_OBJECT (self, "%s is not one of sink_0, sink_1, sink_2",
      GST_PAD_NAME (pad));
  return pad;
}

/* ---- properties ------------------------------------------------------- */

static void
gst_zelvo_stitch_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (object);

  switch (prop_id) {
    case PROP_CONFIG_LOCATION:
      GST_OBJECT_LOCK (self);
      g_free (self->config_location);
      self->config_location = g_value_dup_string (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_SHOW_MODE:{
      GstZelvoStitchShowMode mode = g_value_get_enum (value);
      gboolean changed;

      GST_OBJECT_LOCK (self);
      changed = self->show_mode != mode;
      self->show_mode = mode;
      GST_OBJECT_UNLOCK (self);
      /* The aggregate thread renegotiates before its next frame. */
      if (changed) {
        GST_DEBUG_OBJECT (self, "show-mode %d: renegotiating", mode);
        gst_pad_mark_reconfigure (GST_AGGREGATOR_SRC_PAD (self));
      }
      break;
    }
    case PROP_THREADS:
      GST_OBJECT_LOCK (self);
      self->threads = g_value_get_uint (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_ENHANCE:
      /* The aggregate thread turns the mode on or off before its next
       * frame. */
      GST_OBJECT_LOCK (self);
      self->enhance = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_zelvo_stitch_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_CONFIG_LOCATION:
      g_value_set_string (value, self->config_location);
      break;
    case PROP_SHOW_MODE:
      g_value_set_enum (value, self->show_mode);
      break;
    case PROP_THREADS:
      g_value_set_uint (value, self->threads);
      break;
    case PROP_ENHANCE:
      g_value_set_boolean (value, self->enhance);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

/* ---- start and stop --------------------------------------------------- */

static void
release_streaming_state (GstZelvoStitch * self)
{
  zelvo_band_pool_free (self->pool);
  self->pool = NULL;
  /* The enhanced mode's state goes with the context. */
  Zelvo_ReleaseRC (&self->context);
  self->loaded = FALSE;
  self->enhance_active = FALSE;
  self->enhance_interval_us = 0;
  g_free (self->black);
  self->black = NULL;
  g_free (self->active_location);
  self->active_location = NULL;
}

static gboolean
load_config (GstZelvoStitch * self, const gchar * path)
{
  guint8 rc;
  guint panorama_width, width, height;

  memset (&self->context, 0, sizeof self->context);
  rc = Zelvo_InitCombineParam (&self->context, path);
  if (rc == ZELVO_ERR_FILE) {
    GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ,
        ("Cannot load the config file \"%s\": %s.", path,
            Zelvo_ResultText (rc)),
        ("Zelvo_InitCombineParam returned %u", rc));
  } else if (rc != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ,
        ("Cannot load the config file \"%s\": %s.", path,
            Zelvo_ResultText (rc)),
        ("Zelvo_InitCombineParam returned %u", rc));
  }
  if (rc != ZELVO_OK) {
    Zelvo_ReleaseRC (&self->context);
    return FALSE;
  }
  self->loaded = TRUE;

  panorama_width = self->context.mapWidth;
  height = self->context.mapHeight;
  width = panorama_width / 3;
  if (width == 0 || height == 0 || width * 3 != panorama_width
      || width % 2 != 0) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ,
        ("Cannot use the config file \"%s\": its %ux%u panorama is not three "
            "cameras of an even width side by side.", path, panorama_width,
            height), (NULL));
    return FALSE;
  }
  self->camera_width = width;
  self->camera_height = height;
  GST_INFO_OBJECT (self, "loaded %s: %ux%u cameras", path, width, height);
  return TRUE;
}

/* A black I420 camera frame, composed in place of an input that has no
 * frame yet. */
static void
make_black_frame (GstZelvoStitch * self)
{
  gsize luma = (gsize) self->camera_width * self->camera_height;
  gsize chroma = (gsize) ((self->camera_width + 1) / 2)
      * ((self->camera_height + 1) / 2);

  self->black = g_malloc (luma + 2 * chroma);
  memset (self->black, 16, luma);
  memset (self->black + luma, 128, 2 * chroma);
}

static gboolean
gst_zelvo_stitch_start (GstAggregator * agg)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);
  gchar *path;
  guint threads;
  GError *error = NULL;

  if (!GST_AGGREGATOR_CLASS (parent_class)->start (agg))
    return FALSE;

  GST_OBJECT_LOCK (self);
  path = g_strdup (self->config_location);
  threads = self->threads;
  GST_OBJECT_UNLOCK (self);

  if (!check_pads (self))
    goto fail;
  if (path == NULL || path[0] == '\0') {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
        ("No config file: set the config-location property to the rig's "
            "config file."), (NULL));
    goto fail;
  }
  if (!load_config (self, path))
    goto fail;
  make_black_frame (self);

  if (threads == 0)
    threads = (guint) g_get_num_processors ();
  threads = CLAMP (threads, 1, MAX_THREADS);
  if (threads > 1) {
    self->pool = zelvo_band_pool_new (threads, &error);
    if (self->pool == NULL) {
      GST_ELEMENT_ERROR (self, RESOURCE, FAILED,
          ("Cannot start %u composing threads: %s.", threads,
              error != NULL ? error->message : "unknown reason"), (NULL));
      g_clear_error (&error);
      goto fail;
    }
  }
  GST_INFO_OBJECT (self, "composing on %u thread(s)", threads);

  self->active_location = path;
  self->active_mode = DEFAULT_SHOW_MODE;
  self->window_width = self->window_height = 0;
  GST_OBJECT_LOCK (self);
  self->started = TRUE;
  GST_OBJECT_UNLOCK (self);
  return TRUE;

fail:
  g_free (path);
  release_streaming_state (self);
  return FALSE;
}

static gboolean
gst_zelvo_stitch_stop (GstAggregator * agg)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);

  GST_OBJECT_LOCK (self);
  self->started = FALSE;
  GST_OBJECT_UNLOCK (self);
  release_streaming_state (self);
  return GST_AGGREGATOR_CLASS (parent_class)->stop (agg);
}

/* ---- input caps ------------------------------------------------------- */

/* The caps a camera pad accepts: the camera size first, then any size
 * (which the caps event then reports as the wrong size). */
static GstCaps *
camera_caps (GstZelvoStitch * self, GstPad * pad, GstCaps * filter)
{
  GstCaps *caps = gst_pad_get_pad_template_caps (pad);

  if (self->loaded) {
    GstCaps *exact = gst_caps_copy (caps);
    gst_caps_set_simple (exact, "width", G_TYPE_INT,
        (gint) self->camera_width, "height", G_TYPE_INT,
        (gint) self->camera_height, NULL);
    gst_caps_append (exact, caps);
    caps = exact;
  }
  if (filter != NULL) {
    GstCaps *filtered =
        gst_caps_intersect_full (filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref (caps);
    caps = filtered;
  }
  return caps;
}

static gboolean
gst_zelvo_stitch_sink_query (GstAggregator * agg, GstAggregatorPad * pad,
    GstQuery * query)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_CAPS:{
      GstCaps *filter, *caps;

      gst_query_parse_caps (query, &filter);
      caps = camera_caps (self, GST_PAD (pad), filter);
      gst_query_set_caps_result (query, caps);
      gst_caps_unref (caps);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS:{
      GstCaps *caps, *templ;
      gboolean ok;

      gst_query_parse_accept_caps (query, &caps);
      templ = gst_pad_get_pad_template_caps (GST_PAD (pad));
      ok = gst_caps_is_subset (caps, templ);
      gst_caps_unref (templ);
      gst_query_set_accept_caps_result (query, ok);
      return TRUE;
    }
    default:
      return GST_AGGREGATOR_CLASS (parent_class)->sink_query (agg, pad, query);
  }
}

static gboolean
gst_zelvo_stitch_sink_event (GstAggregator * agg, GstAggregatorPad * pad,
    GstEvent * event)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);

  if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS && self->loaded) {
    GstCaps *caps;
    GstVideoInfo info;
    gint index = camera_index (GST_PAD (pad));

    gst_event_parse_caps (event, &caps);
    if (index >= 0 && gst_video_info_from_caps (&info, caps)
        && (GST_VIDEO_INFO_WIDTH (&info) != (gint) self->camera_width
            || GST_VIDEO_INFO_HEIGHT (&info) != (gint) self->camera_height)) {
      GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
          ("sink_%d (%s camera) gets %dx%d frames, but the config file \"%s\" "
              "describes %ux%u cameras.", index, camera_names[index],
              GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info),
              self->active_location, self->camera_width, self->camera_height),
          ("caps %" GST_PTR_FORMAT, caps));
      gst_event_unref (event);
      return FALSE;
    }
  }
  return GST_AGGREGATOR_CLASS (parent_class)->sink_event (agg, pad, event);
}

/* ---- output caps ------------------------------------------------------ */

static GstFlowReturn
gst_zelvo_stitch_update_src_caps (GstAggregator * agg, GstCaps * downstream,
    GstCaps ** ret)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);
  GstVideoAggregatorPad *pads[3];
  gboolean all_known = TRUE;
  gint i;

  /* The output format follows the centre camera's: wait until every
   * camera's caps are known. */
  get_camera_pads (self, pads);
  GST_OBJECT_LOCK (self);
  for (i = 0; i < 3; ++i)
    if (pads[i] == NULL || pads[i]->info.finfo == NULL
        || GST_VIDEO_INFO_FORMAT (&pads[i]->info) == GST_VIDEO_FORMAT_UNKNOWN)
      all_known = FALSE;
  GST_OBJECT_UNLOCK (self);
  release_camera_pads (pads);
  if (!all_known) {
    GST_DEBUG_OBJECT (self, "waiting for the caps of all three cameras");
    return GST_AGGREGATOR_FLOW_NEED_DATA;
  }
  return GST_AGGREGATOR_CLASS (parent_class)->update_src_caps (agg, downstream,
      ret);
}

static GstCaps *
gst_zelvo_stitch_update_caps (GstVideoAggregator * vagg, GstCaps * downstream)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (vagg);
  GstVideoAggregatorPad *pads[3];
  GstVideoInfo centre;
  GstZelvoStitchShowMode mode;
  CombineParam probe;
  guint16 width = 0, height = 0;
  GstVideoFormat formats[2];
  gchar *colorimetry, *chroma_site;
  GstCaps *ours, *result;
  gint i;

  if (!self->loaded)
    return gst_caps_new_empty ();

  GST_OBJECT_LOCK (self);
  mode = self->show_mode;
  GST_OBJECT_UNLOCK (self);

  /* The window of that mode, from a copy of the header: the context keeps
   * the mode of the caps in use until these are accepted. */
  probe = self->context;
  Zelvo_SetShowMode ((guint8) mode, &probe, &width, &height);
  if (width == 0 || height == 0 || width > self->context.mapWidth
      || height > self->context.mapHeight) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ,
        ("The %s window of the config file \"%s\" does not fit its %ux%u "
            "panorama.", mode == GST_ZELVO_STITCH_SHOW_MODE_FULL ? "full" :
            "cropped", self->active_location, self->context.mapWidth,
            self->context.mapHeight), ("window %ux%u", width, height));
    return gst_caps_new_empty ();
  }

  get_camera_pads (self, pads);
  GST_OBJECT_LOCK (self);
  gst_video_info_init (&centre);
  if (pads[1] != NULL && pads[1]->info.finfo != NULL)
    centre = pads[1]->info;
  GST_OBJECT_UNLOCK (self);
  release_camera_pads (pads);

  /* The centre camera's format first: downstream picks the first one it
   * takes. The centre strip is the centre frame unchanged, so the output
   * keeps its colorimetry, chroma siting and pixel aspect ratio. */
  formats[0] = GST_VIDEO_INFO_FORMAT (&centre) == GST_VIDEO_FORMAT_NV12 ?
      GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420;
  formats[1] = formats[0] == GST_VIDEO_FORMAT_NV12 ?
      GST_VIDEO_FORMAT_I420 : GST_VIDEO_FORMAT_NV12;
  colorimetry = gst_video_colorimetry_to_string (&centre.colorimetry);
  chroma_site = gst_video_chroma_site_to_string (centre.chroma_site);

  ours = gst_caps_new_empty ();
  for (i = 0; i < 2; ++i) {
    GstStructure *s = gst_structure_new ("video/x-raw",
        "format", G_TYPE_STRING, gst_video_format_to_string (formats[i]),
        "width", G_TYPE_INT, (gint) width,
        "height", G_TYPE_INT, (gint) height,
        "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1,
        "pixel-aspect-ratio", GST_TYPE_FRACTION,
        GST_VIDEO_INFO_PAR_N (&centre) > 0 ? GST_VIDEO_INFO_PAR_N (&centre) : 1,
        GST_VIDEO_INFO_PAR_D (&centre) > 0 ? GST_VIDEO_INFO_PAR_D (&centre) : 1,
        NULL);
    if (colorimetry != NULL)
      gst_structure_set (s, "colorimetry", G_TYPE_STRING, colorimetry, NULL);
    if (chroma_site != NULL)
      gst_structure_set (s, "chroma-site", G_TYPE_STRING, chroma_site, NULL);
    gst_caps_append_structure (ours, s);
  }
  g_free (colorimetry);
  g_free (chroma_site);

  result = gst_caps_intersect_full (ours, downstream, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref (ours);
  self->negotiating_mode = mode;
  GST_DEBUG_OBJECT (self, "output caps for show-mode %d: %" GST_PTR_FORMAT,
      mode, result);
  return result;
}

static gboolean
gst_zelvo_stitch_negotiated_src_caps (GstAggregator * agg, GstCaps * caps)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);
  GstVideoInfo info;
  guint16 width = 0, height = 0;

  if (!GST_AGGREGATOR_CLASS (parent_class)->negotiated_src_caps (agg, caps))
    return FALSE;
  if (!gst_video_info_from_caps (&info, caps))
    return FALSE;

  Zelvo_SetShowMode ((guint8) self->negotiating_mode, &self->context, &width,
      &height);
  if (GST_VIDEO_INFO_WIDTH (&info) != width
      || GST_VIDEO_INFO_HEIGHT (&info) != height) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("The output caps are %dx%d but the window is %ux%u.",
            GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info),
            width, height), (NULL));
    return FALSE;
  }
  self->active_mode = self->negotiating_mode;
  self->window_width = width;
  self->window_height = height;
  GST_INFO_OBJECT (self, "output %s %ux%u (show-mode %d)",
      gst_video_format_to_string (GST_VIDEO_INFO_FORMAT (&info)), width,
      height, self->active_mode);
  return TRUE;
}

/* ---- composition ------------------------------------------------------ */

typedef struct
{
  GstZelvoStitch *self;
  ZelvoImage cameras[3];
  ZelvoImage output;
  guint band_rows;
  gint result;                  /* the first non-zero result code, atomically */
} ComposeJob;

static void
compose_band (gpointer data, guint band)
{
  ComposeJob *job = data;
  GstZelvoStitch *self = job->self;
  guint first = band * job->band_rows;
  guint8 rc;

  rc = Zelvo_ComposeImage (&job->cameras[0], &job->cameras[1],
      &job->cameras[2], (guint16) self->camera_width,
      (guint16) self->camera_height, &job->output, (guint16) first,
      (guint16) job->band_rows, &self->context);
  if (rc != ZELVO_OK)
    g_atomic_int_compare_and_exchange (&job->result, 0, rc);
}

static void
describe_frame (GstVideoFrame * frame, ZelvoImage * image)
{
  guint i, n_planes = GST_VIDEO_FRAME_N_PLANES (frame);

  memset (image, 0, sizeof *image);
  image->format = GST_VIDEO_FRAME_FORMAT (frame) == GST_VIDEO_FORMAT_NV12 ?
      ZELVO_FORMAT_NV12 : ZELVO_FORMAT_I420;
  for (i = 0; i < n_planes && i < 3; ++i) {
    image->planes[i] = GST_VIDEO_FRAME_PLANE_DATA (frame, i);
    image->strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE (frame, i);
  }
}

static void
describe_black (GstZelvoStitch * self, ZelvoImage * image)
{
  gsize luma = (gsize) self->camera_width * self->camera_height;
  gsize chroma = (gsize) ((self->camera_width + 1) / 2)
      * ((self->camera_height + 1) / 2);

  memset (image, 0, sizeof *image);
  image->format = ZELVO_FORMAT_I420;
  image->planes[0] = self->black;
  image->planes[1] = self->black + luma;
  image->planes[2] = self->black + luma + chroma;
  image->strides[0] = (gint32) self->camera_width;
  image->strides[1] = image->strides[2] = (gint32) ((self->camera_width + 1) / 2);
}

/* Turns the context's enhanced mode on or off as the enhance property
 * asks and, when on, measures the cameras' exposure on this frame (before
 * any band composes it). A frame with a black stand-in for a missing input
 * is not measured: the corrections keep what the real frames gave. */
static gboolean
prepare_enhanced_mode (GstZelvoStitch * self, GstVideoAggregator * vagg,
    ComposeJob * job, gboolean all_real)
{
  ZelvoEnhanceSettings settings;
  gboolean enhance;
  guint32 interval_us = 0;
  guint8 rc;

  GST_OBJECT_LOCK (self);
  enhance = self->enhance;
  GST_OBJECT_UNLOCK (self);

  /* Measurements come once a frame: the smoothing runs on frame time. */
  if (GST_VIDEO_INFO_FPS_N (&vagg->info) > 0
      && GST_VIDEO_INFO_FPS_D (&vagg->info) > 0)
    interval_us = (guint32) MIN (G_MAXUINT32,
        gst_util_uint64_scale_int (G_USEC_PER_SEC,
            GST_VIDEO_INFO_FPS_D (&vagg->info),
            GST_VIDEO_INFO_FPS_N (&vagg->info)));

  if (enhance != self->enhance_active
      || (enhance && interval_us != self->enhance_interval_us)) {
    memset (&settings, 0, sizeof settings);
    settings.flags = enhance ? ZELVO_ENHANCE_ALL : 0;
    settings.intervalUs = interval_us;
    rc = Zelvo_SetEnhancedMode (&self->context, &settings);
    if (rc != ZELVO_OK) {
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("Cannot turn the enhanced mode %s: %s.", enhance ? "on" : "off",
              Zelvo_ResultText (rc)),
          ("Zelvo_SetEnhancedMode returned %u", rc));
      return FALSE;
    }
    GST_INFO_OBJECT (self, "enhanced mode %s (a measurement every %u us)",
        enhance ? "on" : "off", interval_us);
    self->enhance_active = enhance;
    self->enhance_interval_us = interval_us;
  }
  if (!enhance || !all_real)
    return TRUE;

  rc = Zelvo_MeasureExposure (&job->cameras[0], &job->cameras[1],
      &job->cameras[2], (guint16) self->camera_width,
      (guint16) self->camera_height, &self->context);
  if (rc != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("Cannot measure the cameras' exposure: %s.", Zelvo_ResultText (rc)),
        ("Zelvo_MeasureExposure returned %u", rc));
    return FALSE;
  }
  if (gst_debug_category_get_threshold (GST_CAT_DEFAULT) >= GST_LEVEL_LOG) {
    ZelvoCorrections c;
    if (Zelvo_GetCorrections (&self->context, &c) == ZELVO_OK)
      GST_LOG_OBJECT (self, "corrections: left gain %.4f U %+.2f V %+.2f, "
          "right gain %.4f U %+.2f V %+.2f", c.left.gain, c.left.offsetU,
          c.left.offsetV, c.right.gain, c.right.offsetU, c.right.offsetV);
  }
  return TRUE;
}

/* Makes every byte of the output frame defined. GStreamer's 4:2:0 frames
 * of an odd size round the chroma size up, while the library writes the
 * rounded-down part: the last chroma row or column repeats its neighbour
 * (or is neutral when it has none). Row padding, which the library leaves
 * as it is, is cleared, so that no stale memory of a pooled buffer goes
 * downstream (into a file, say). */
static void
finish_output (GstVideoFrame * frame)
{
  guint width = GST_VIDEO_FRAME_WIDTH (frame);
  guint height = GST_VIDEO_FRAME_HEIGHT (frame);
  gboolean nv12 = GST_VIDEO_FRAME_FORMAT (frame) == GST_VIDEO_FORMAT_NV12;
  guint plane, n_planes = GST_VIDEO_FRAME_N_PLANES (frame);
  guint sample = nv12 ? 2 : 1;  /* bytes per chroma sample in a plane */
  guint cw = (width + 1) / 2, ch = (height + 1) / 2;

  for (plane = 0; plane < n_planes; ++plane) {
    guint8 *data = GST_VIDEO_FRAME_PLANE_DATA (frame, plane);
    gint stride = GST_VIDEO_FRAME_PLANE_STRIDE (frame, plane);
    guint row_bytes = plane == 0 ? width : cw * sample;
    guint rows = plane == 0 ? height : ch;
    guint row;

    if (plane > 0 && width % 2 != 0) {
      for (row = 0; row < height / 2; ++row) {
        guint8 *last = data + (gsize) row * stride + (gsize) (cw - 1) * sample;
        if (cw >= 2)
          memcpy (last, last - sample, sample);
        else
          memset (last, 128, sample);
      }
    }
    if (plane > 0 && height % 2 != 0) {
      guint8 *last = data + (gsize) (ch - 1) * stride;
      if (ch >= 2)
        memcpy (last, last - stride, row_bytes);
      else
        memset (last, 128, row_bytes);
    }
    if (stride > 0 && (guint) stride > row_bytes)
      for (row = 0; row < rows; ++row)
        memset (data + (gsize) row * stride + row_bytes, 0,
            (guint) stride - row_bytes);
  }
}

static GstFlowReturn
gst_zelvo_stitch_aggregate_frames (GstVideoAggregator * vagg,
    GstBuffer * outbuf)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (vagg);
  GstVideoAggregatorPad *pads[3];
  GstVideoFrame out;
  ComposeJob job;
  GstFlowReturn ret = GST_FLOW_OK;
  guint threads, n_bands;
  gboolean all_real = TRUE;
  gint i;

  memset (&job, 0, sizeof job);
  job.self = self;
  get_camera_pads (self, pads);
  for (i = 0; i < 3; ++i) {
    GstVideoFrame *frame;

    if (pads[i] == NULL) {
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("sink_%d (%s camera) was released while streaming.", i,
              camera_names[i]), (NULL));
      ret = GST_FLOW_ERROR;
      goto done;
    }
    frame = gst_video_aggregator_pad_get_prepared_frame (pads[i]);
    if (frame == NULL) {
      if (gst_aggregator_pad_is_eos (GST_AGGREGATOR_PAD (pads[i]))) {
        GST_INFO_OBJECT (self, "the %s camera's stream has ended: so does "
            "the panorama", camera_names[i]);
        ret = GST_FLOW_EOS;
        goto done;
      }
      GST_LOG_OBJECT (self, "no %s frame for this time: composing black",
          camera_names[i]);
      describe_black (self, &job.cameras[i]);
      all_real = FALSE;
      continue;
    }
    if ((guint) GST_VIDEO_FRAME_WIDTH (frame) != self->camera_width
        || (guint) GST_VIDEO_FRAME_HEIGHT (frame) != self->camera_height) {
      GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
          ("sink_%d (%s camera) gets %ux%u frames, but the config file "
              "\"%s\" describes %ux%u cameras.", i, camera_names[i],
              GST_VIDEO_FRAME_WIDTH (frame), GST_VIDEO_FRAME_HEIGHT (frame),
              self->active_location, self->camera_width, self->camera_height),
          (NULL));
      ret = GST_FLOW_ERROR;
      goto done;
    }
    describe_frame (frame, &job.cameras[i]);
  }

  if (!prepare_enhanced_mode (self, vagg, &job, all_real)) {
    ret = GST_FLOW_ERROR;
    goto done;
  }

  if (!gst_video_frame_map (&out, &vagg->info, outbuf, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR (self, RESOURCE, WRITE,
        ("Cannot map the output frame for writing."), (NULL));
    ret = GST_FLOW_ERROR;
    goto done;
  }
  if ((guint) GST_VIDEO_FRAME_WIDTH (&out) != self->window_width
      || (guint) GST_VIDEO_FRAME_HEIGHT (&out) != self->window_height) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("The output frame is %ux%u but the window is %ux%u.",
            GST_VIDEO_FRAME_WIDTH (&out), GST_VIDEO_FRAME_HEIGHT (&out),
            self->window_width, self->window_height), (NULL));
    gst_video_frame_unmap (&out);
    ret = GST_FLOW_ERROR;
    goto done;
  }
  describe_frame (&out, &job.output);

  /* Bands start on even rows; a few per thread, at least a row pair each. */
  threads = self->pool != NULL ? zelvo_band_pool_threads (self->pool) : 1;
  if (threads == 1) {
    job.band_rows = 65535;
    n_bands = 1;
  } else {
    guint pairs = (self->window_height + 1) / 2;
    guint wanted = MIN (threads * BANDS_PER_THREAD, pairs);
    guint pairs_per_band = (pairs + wanted - 1) / wanted;
    job.band_rows = 2 * pairs_per_band;
    n_bands = (self->window_height + job.band_rows - 1) / job.band_rows;
  }
  if (n_bands == 1)
    compose_band (&job, 0);
  else
    zelvo_band_pool_run (self->pool, n_bands, compose_band, &job);

  if (job.result != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("Cannot compose the panorama: %s.", Zelvo_ResultText (job.result)),
        ("Zelvo_ComposeImage returned %d", job.result));
    ret = GST_FLOW_ERROR;
  } else {
    finish_output (&out);
  }
  gst_video_frame_unmap (&out);

done:
  release_camera_pads (pads);
  return ret;
}

/* ---- class ------------------------------------------------------------ */

static void
gst_zelvo_stitch_finalize (GObject * object)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (object);

  release_streaming_state (self);
  g_free (self->config_location);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_zelvo_stitch_class_init (GstZelvoStitchClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAggregatorClass *agg_class = GST_AGGREGATOR_CLASS (klass);
  GstVideoAggregatorClass *vagg_class = GST_VIDEO_AGGREGATOR_CLASS (klass);

  gobject_class->set_property = gst_zelvo_stitch_set_property;
  gobject_class->get_property = gst_zelvo_stitch_get_property;
  gobject_class->finalize = gst_zelvo_stitch_finalize;

  g_object_class_install_property (gobject_class, PROP_CONFIG_LOCATION,
      g_param_spec_string ("config-location", "Config file location",
          "Path of the rig's config file (written by calibration, e.g. "
          "'zelvo calibrate'); read when the element starts", NULL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_READY));
  g_object_class_install_property (gobject_class, PROP_SHOW_MODE,
      g_param_spec_enum ("show-mode", "Show mode",
          "Which part of the panorama goes out: the full panorama or the "
          "config file's cropped rectangle; changing it while playing "
          "renegotiates the output caps to the new window size",
          GST_TYPE_ZELVO_STITCH_SHOW_MODE, DEFAULT_SHOW_MODE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_THREADS,
      g_param_spec_uint ("threads", "Threads",
          "Threads composing each frame, in bands of rows (0 = one per "
          "processor core); takes effect when the element starts",
          0, MAX_THREADS, DEFAULT_THREADS,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_READY));
  g_object_class_install_property (gobject_class, PROP_ENHANCE,
      g_param_spec_boolean ("enhance", "Enhanced composition",
          "Mend what the exact composition leaves: the side cameras' "
          "exposure and white balance are measured against the centre "
          "camera on every frame and corrected, side chroma is taken at its "
          "true position, and side pixels left black inside the centre "
          "camera's view take the centre's; off (the default) gives the "
          "exact panorama; may change while playing", DEFAULT_ENHANCE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));

  gst_element_class_add_static_pad_template_with_gtype (element_class,
      &sink_template, GST_TYPE_VIDEO_AGGREGATOR_PAD);
  gst_element_class_add_static_pad_template_with_gtype (element_class,
      &src_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_set_static_metadata (element_class,
      "Zelvo three-camera panorama", "Filter/Editor/Video/Compositor",
      "Composes the frames of three side-by-side cameras into one panorama "
      "through the lookup table of a zelvo config file. Request sink_0 for "
      "the left camera, sink_1 for the centre and sink_2 for the right; "
      "each I420 or NV12 of the config's camera size. The output is I420 "
      "or NV12 of the show mode's window.", "zelvo developers");

  element_class->request_new_pad =
      GST_DEBUG_FUNCPTR (gst_zelvo_stitch_request_new_pad);

  agg_class->start = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_start);
  agg_class->stop = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_stop);
  agg_class->sink_query = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_sink_query);
  agg_class->sink_event = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_sink_event);
  agg_class->update_src_caps =
      GST_DEBUG_FUNCPTR (gst_zelvo_stitch_update_src_caps);
  agg_class->negotiated_src_caps =
      GST_DEBUG_FUNCPTR (gst_zelvo_stitch_negotiated_src_caps);

  vagg_class->update_caps = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_update_caps);
  vagg_class->aggregate_frames =
      GST_DEBUG_FUNCPTR (gst_zelvo_stitch_aggregate_frames);
  /* The output format is chosen in update_caps. */
  vagg_class->find_best_format = NULL;

  gst_type_mark_as_plugin_api (GST_TYPE_ZELVO_STITCH_SHOW_MODE, 0);
}

static void
gst_zelvo_stitch_init (GstZelvoStitch * self)
{
  self->show_mode = DEFAULT_SHOW_MODE;
  self->threads = DEFAULT_THREADS;
  self->enhance = DEFAULT_ENHANCE;
}
