/*
 * zelvostitch: composes the frames of three side-by-side cameras into one
 * panorama with the zelvo library.
 *
 * The element is a GstVideoAggregator: the base class collects one frame
 * per input for each output time, maps each as a GstVideoFrame, and hands
 * them to aggregate_frames(). Here the three frames and the output frame
 * are described to Zelvo_ComposeImage by their plane pointers and strides,
 * so nothing is copied into packed frames; with more than one thread the
 * output rows are split into bands that the element's own pool of the
 * hosts' band runner (hosts/bands/zelvo_bands.h) composes at the same
 * time.
 *
 * Inputs: sink_0 is the left camera, sink_1 the centre, sink_2 the right;
 * each I420 or NV12 of the camera size the config file describes. A rig
 * file (Zelvo_CreateRig) of N cameras takes sink_0 .. sink_N-1 instead,
 * pad i for camera i, each of that camera's size (Zelvo_GetRigModel), and
 * is composed by Zelvo_ComposeRig; its enhanced mode is the exposure
 * matching (Zelvo_MeasureRigExposure), and the background is the
 * three-camera files' only, a warning with a rig file. A rig
 * loaded while playing must take the same inputs (camera count and sizes)
 * as the running one: the pads stay as they are. The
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
 * checks that a linked pad exists for each of its cameras (sink_0, sink_1
 * and sink_2 for a three-camera file), and nothing else; every failure is
 * an error message on the bus.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstzelvostitch.h"

#include <math.h>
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
  PROP_ENHANCE,
  PROP_TIME_CONSTANT,
  PROP_FRAME_INTERVAL,
  PROP_ENDED_CAMERA,
  PROP_BACKGROUND
};

#define DEFAULT_SHOW_MODE GST_ZELVO_STITCH_SHOW_MODE_FULL
#define DEFAULT_THREADS 0
#define DEFAULT_ENHANCE FALSE
#define DEFAULT_TIME_CONSTANT 0.25
#define DEFAULT_FRAME_INTERVAL 0.0
#define DEFAULT_ENDED_CAMERA GST_ZELVO_STITCH_ENDED_CAMERA_END
#define DEFAULT_BACKGROUND GST_ZELVO_STITCH_BACKGROUND_EXACT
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

GType
gst_zelvo_stitch_ended_camera_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    {GST_ZELVO_STITCH_ENDED_CAMERA_END,
        "The panorama ends with the first camera that ends", "end"},
    {GST_ZELVO_STITCH_ENDED_CAMERA_BLACK,
          "The panorama goes on until every camera has ended, an ended "
          "camera's part black (or its last frame, with the pad's "
          "repeat-after-eos)", "black"},
    {0, NULL, NULL}
  };

  if (g_once_init_enter (&type)) {
    GType t = g_enum_register_static ("GstZelvoStitchEndedCamera", values);
    g_once_init_leave (&type, t);
  }
  return (GType) type;
}

GType
gst_zelvo_stitch_background_get_type (void)
{
  static gsize type = 0;
  static const GEnumValue values[] = {
    {GST_ZELVO_STITCH_BACKGROUND_EXACT,
        "The exact bytes: luma 0, chroma 128", "exact"},
    {GST_ZELVO_STITCH_BACKGROUND_BLACK,
        "Video black: luma 16, chroma 128", "black"},
    {0, NULL, NULL}
  };

  if (g_once_init_enter (&type)) {
    GType t = g_enum_register_static ("GstZelvoStitchBackground", values);
    g_once_init_leave (&type, t);
  }
  return (GType) type;
}

static void gst_zelvo_stitch_child_proxy_init (gpointer g_iface,
    gpointer iface_data);

#define gst_zelvo_stitch_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstZelvoStitch, gst_zelvo_stitch,
    GST_TYPE_VIDEO_AGGREGATOR, G_IMPLEMENT_INTERFACE (GST_TYPE_CHILD_PROXY,
        gst_zelvo_stitch_child_proxy_init));
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (zelvostitch, "zelvostitch",
    GST_RANK_NONE, GST_TYPE_ZELVO_STITCH,
    GST_DEBUG_CATEGORY_INIT (gst_zelvo_stitch_debug, "zelvostitch", 0,
        "zelvo three-camera panorama stitcher"));

/* ---- pads ------------------------------------------------------------- */

/* The camera index of a pad named sink_0 .. sink_7; -1 for any other
 * name. Whether the rig has that camera is the caller's to check. */
static gint
camera_index (GstPad * pad)
{
  const gchar *name = GST_PAD_NAME (pad);
  if (name != NULL && strlen (name) == 6 && strncmp (name, "sink_", 5) == 0
      && name[5] >= '0' && name[5] < '0' + ZELVO_STITCH_MAX_CAMERAS)
    return name[5] - '0';
  return -1;
}

/* The cameras of the rig composing: 3 for a three-camera file. */
static guint
camera_count (const ZelvoRig * rig)
{
  return rig != NULL ? rig->n_cameras : 3;
}

/* How messages name camera i: "left camera" .. for a three-camera file,
 * "camera 4" for a rig file's. */
static gchar *
camera_label (const ZelvoRig * rig, gint i)
{
  if (rig == NULL || !rig->wide)
    return g_strdup_printf ("%s camera", camera_names[CLAMP (i, 0, 2)]);
  return g_strdup_printf ("camera %d", i);
}

/* The rig's camera pads, each with a reference (NULL where missing). */
static void
get_camera_pads (GstZelvoStitch * self, GstVideoAggregatorPad *
    pads[ZELVO_STITCH_MAX_CAMERAS])
{
  guint n = camera_count (self->rig);
  GList *l;
  gint i;

  for (i = 0; i < ZELVO_STITCH_MAX_CAMERAS; ++i)
    pads[i] = NULL;
  GST_OBJECT_LOCK (self);
  for (l = GST_ELEMENT (self)->sinkpads; l != NULL; l = l->next) {
    gint index = camera_index (GST_PAD (l->data));
    if (index >= 0 && (guint) index < n && pads[index] == NULL)
      pads[index] = gst_object_ref (l->data);
  }
  GST_OBJECT_UNLOCK (self);
}

static void
release_camera_pads (GstVideoAggregatorPad * pads[ZELVO_STITCH_MAX_CAMERAS])
{
  gint i;
  for (i = 0; i < ZELVO_STITCH_MAX_CAMERAS; ++i)
    if (pads[i] != NULL)
      gst_object_unref (pads[i]);
}

/* The rig's camera count and file for a message, under the object lock. */
static guint
rig_for_message (GstZelvoStitch * self, gchar ** location, gboolean * wide)
{
  guint n;

  GST_OBJECT_LOCK (self);
  n = camera_count (self->rig);
  *wide = self->rig != NULL && self->rig->wide;
  *location = self->rig != NULL ? g_strdup (self->rig->location) : NULL;
  GST_OBJECT_UNLOCK (self);
  return n;
}

static void
post_extra_pad_error (GstZelvoStitch * self, const gchar * pad_name)
{
  gchar *location = NULL;
  gboolean wide = FALSE;
  guint n = rig_for_message (self, &location, &wide);

  if (!wide)
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("zelvostitch takes exactly three inputs: sink_0 (left camera), "
            "sink_1 (centre) and sink_2 (right); %s is one too many.",
            pad_name), (NULL));
  else
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("zelvostitch takes exactly %u inputs for the rig file \"%s\": "
            "sink_0 to sink_%u, one per camera; %s is one too many.", n,
            location, n - 1, pad_name), (NULL));
  g_free (location);
}

typedef struct
{
  guint n_cameras;
  gboolean linked[ZELVO_STITCH_MAX_CAMERAS];
  gchar *extra;                 /* the name of the first pad that is not a camera pad */
} PadCheck;

static gboolean
check_one_pad (GstElement * element, GstPad * pad, gpointer user_data)
{
  PadCheck *check = user_data;
  gint index = camera_index (pad);

  (void) element;
  if (index < 0 || (guint) index >= check->n_cameras) {
    if (check->extra == NULL)
      check->extra = g_strdup (GST_PAD_NAME (pad));
  } else if (gst_pad_is_linked (pad)) {
    check->linked[index] = TRUE;
  }
  return TRUE;
}

/* One linked pad sink_i for each camera i of the loaded rig, and no other
 * sink pad; otherwise an error message and FALSE. */
static gboolean
check_pads (GstZelvoStitch * self)
{
  PadCheck check;
  GString *missing;
  guint n_linked = 0, i;
  gboolean wide = self->rig->wide;

  memset (&check, 0, sizeof check);
  check.n_cameras = camera_count (self->rig);
  gst_element_foreach_sink_pad (GST_ELEMENT (self), check_one_pad, &check);
  if (check.extra != NULL) {
    post_extra_pad_error (self, check.extra);
    g_free (check.extra);
    return FALSE;
  }
  missing = g_string_new (NULL);
  for (i = 0; i < check.n_cameras; ++i) {
    if (check.linked[i]) {
      ++n_linked;
      continue;
    }
    if (missing->len > 0)
      g_string_append (missing, ", ");
    if (wide)
      g_string_append_printf (missing, "sink_%u (camera %u)", i, i);
    else
      g_string_append_printf (missing, "sink_%u (%s)", i, camera_names[i]);
  }
  if (n_linked < check.n_cameras) {
    if (!wide)
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("zelvostitch needs three linked inputs, sink_0 (left camera), "
              "sink_1 (centre) and sink_2 (right), but only %u %s linked; "
              "not linked: %s.", n_linked, n_linked == 1 ? "is" : "are",
              missing->str), (NULL));
    else
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("zelvostitch needs %u linked inputs for the rig file \"%s\", "
              "sink_0 to sink_%u (one per camera), but only %u %s linked; "
              "not linked: %s.", check.n_cameras, self->rig->location,
              check.n_cameras - 1, n_linked, n_linked == 1 ? "is" : "are",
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
  guint n_pads, n_cameras;
  gint index;

  pad = GST_ELEMENT_CLASS (parent_class)->request_new_pad (element, templ,
      req_name, caps);
  if (pad == NULL)
    return NULL;

  GST_OBJECT_LOCK (self);
  started = self->started;
  n_pads = element->numsinkpads;
  /* Before the start the rig's camera count is not known: any camera pad
   * is taken, and the check at the start reports one too many. */
  n_cameras = started ? camera_count (self->rig) : ZELVO_STITCH_MAX_CAMERAS;
  GST_OBJECT_UNLOCK (self);
  index = camera_index (pad);
  if (index >= 0 && (guint) index < n_cameras && n_pads <= n_cameras) {
    /* For properties of the pad given before it exists, such as
     * gst-launch-1.0's sink_0::repeat-after-eos=true. */
    gst_child_proxy_child_added (GST_CHILD_PROXY (element), G_OBJECT (pad),
        GST_OBJECT_NAME (pad));
    return pad;
  }

  if (started) {
    /* Streaming already: refuse the pad, and say why. */
    post_extra_pad_error (self, GST_PAD_NAME (pad));
    gst_element_release_request_pad (element, pad);
    return NULL;
  }
  /* Before the start the pad is kept, so that the pipeline gets built and
   * the check at the start reports it on the bus. */
  GST_WARNING_OBJECT (self, "%s is not a camera pad (sink_0 .. sink_7)",
      GST_PAD_NAME (pad));
  return pad;
}

static void
gst_zelvo_stitch_release_pad (GstElement * element, GstPad * pad)
{
  gchar *name = gst_pad_get_name (pad);

  gst_child_proxy_child_removed (GST_CHILD_PROXY (element), G_OBJECT (pad),
      name);
  g_free (name);
  GST_ELEMENT_CLASS (parent_class)->release_pad (element, pad);
}

/* The sink pads as children, so that their properties can be set by
 * name: sink_0::repeat-after-eos. */
static GObject *
gst_zelvo_stitch_child_proxy_get_child_by_index (GstChildProxy * proxy,
    guint index)
{
  GstElement *element = GST_ELEMENT (proxy);
  GObject *child;

  GST_OBJECT_LOCK (element);
  child = g_list_nth_data (element->sinkpads, index);
  if (child != NULL)
    gst_object_ref (child);
  GST_OBJECT_UNLOCK (element);
  return child;
}

static guint
gst_zelvo_stitch_child_proxy_get_children_count (GstChildProxy * proxy)
{
  GstElement *element = GST_ELEMENT (proxy);
  guint count;

  GST_OBJECT_LOCK (element);
  count = element->numsinkpads;
  GST_OBJECT_UNLOCK (element);
  return count;
}

static void
gst_zelvo_stitch_child_proxy_init (gpointer g_iface, gpointer iface_data)
{
  GstChildProxyInterface *iface = g_iface;

  iface->get_child_by_index = gst_zelvo_stitch_child_proxy_get_child_by_index;
  iface->get_children_count = gst_zelvo_stitch_child_proxy_get_children_count;
}

/* ---- properties ------------------------------------------------------- */

static void queue_reload (GstZelvoStitch * self, const gchar * path);

static void
gst_zelvo_stitch_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (object);

  switch (prop_id) {
    case PROP_CONFIG_LOCATION:{
      gboolean started;
      gchar *path = g_value_dup_string (value);

      GST_OBJECT_LOCK (self);
      g_free (self->config_location);
      self->config_location = g_strdup (path);
      started = self->started;
      GST_OBJECT_UNLOCK (self);
      /* While streaming the new rig loads beside the running one, which
       * composes until it is ready. */
      if (started)
        queue_reload (self, path);
      g_free (path);
      break;
    }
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
    case PROP_TIME_CONSTANT:
      GST_OBJECT_LOCK (self);
      self->time_constant = g_value_get_double (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_FRAME_INTERVAL:
      GST_OBJECT_LOCK (self);
      self->frame_interval = g_value_get_double (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_ENDED_CAMERA:
      GST_OBJECT_LOCK (self);
      self->ended_camera = g_value_get_enum (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_BACKGROUND:
      GST_OBJECT_LOCK (self);
      self->background = g_value_get_enum (value);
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
    case PROP_TIME_CONSTANT:
      g_value_set_double (value, self->time_constant);
      break;
    case PROP_FRAME_INTERVAL:
      g_value_set_double (value, self->frame_interval);
      break;
    case PROP_ENDED_CAMERA:
      g_value_set_enum (value, self->ended_camera);
      break;
    case PROP_BACKGROUND:
      g_value_set_enum (value, self->background);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

/* ---- rigs --------------------------------------------------------------- */

static void
rig_free (ZelvoRig * rig)
{
  if (rig == NULL)
    return;
  /* The enhanced mode's state goes with the context. */
  Zelvo_ReleaseRC (&rig->context);
  g_free (rig->location);
  g_free (rig);
}

/* The library's time in microseconds for a time in seconds, rounded as
 * the zelvo tool rounds it, so that the same settings give the same
 * smoothing. */
static guint32
microseconds (gdouble seconds)
{
  return (guint32) lround (CLAMP (seconds, 0.0, 4000.0) * 1e6);
}

/* The window of a show mode of a loaded rig; NULL, or what is wrong with it
 * (the library reports the sizes of an empty or inverted window as 16-bit
 * differences, and composes nothing for it). */
static gchar *
window_problem (const ZelvoRig * rig, GstZelvoStitchShowMode mode,
    guint * width, guint * height)
{
  const CombineParam *c = &rig->context;
  gboolean full = mode == GST_ZELVO_STITCH_SHOW_MODE_FULL;
  guint x0 = full ? c->fullStartX : c->cropStartX;
  guint x1 = full ? c->fullEndX : c->cropEndX;
  guint y0 = full ? 0 : c->cropStartY;
  guint y1 = full ? c->mapHeight : c->cropEndY;

  *width = *height = 0;
  if (x0 >= x1 || y0 >= y1 || x1 > c->mapWidth || y1 > c->mapHeight)
    return g_strdup_printf ("the %s window of the config file \"%s\", "
        "columns %u to %u and rows %u to %u, is empty or inverted or does "
        "not lie inside its %ux%u panorama ('zelvo info' shows its bounds)",
        full ? "full-mode" : "cropped", rig->location, x0, x1, y0, y1,
        c->mapWidth, c->mapHeight);
  *width = x1 - x0;
  *height = y1 - y0;
  return NULL;
}

/* Loads a config file as a rig; NULL with *what (a sentence's start,
 * without its full stop) and *rc (the library's result, 0 for a problem of
 * the rig's shape) when it cannot be used. */
static ZelvoRig *
rig_load (const gchar * path, gchar ** what, guint8 * rc)
{
  ZelvoRig *rig = g_new0 (ZelvoRig, 1);
  guint panorama_width, width, height;

  rig->location = g_strdup (path);
  *rc = Zelvo_InitCombineParam (&rig->context, path);
  if (*rc != ZELVO_OK) {
    *what = g_strdup_printf ("Cannot load the config file \"%s\": %s", path,
        Zelvo_ResultText (*rc));
    rig_free (rig);
    return NULL;
  }
  {
    ZelvoRigModel model;
    ZelvoCamera cameras[ZELVO_STITCH_MAX_CAMERAS];
    guint i;

    if (Zelvo_GetRigModel (&rig->context, &model, cameras,
            ZELVO_STITCH_MAX_CAMERAS) == ZELVO_OK) {
      /* A rig file: its model tells the cameras. */
      rig->wide = TRUE;
      rig->n_cameras = model.cameraCount;
      for (i = 0; i < model.cameraCount; ++i) {
        rig->widths[i] = cameras[i].width;
        rig->heights[i] = cameras[i].height;
      }
      rig->camera_width = rig->widths[0];
      rig->camera_height = rig->heights[0];
      return rig;
    }
  }
  panorama_width = rig->context.mapWidth;
  height = rig->context.mapHeight;
  width = panorama_width / 3;
  if (width == 0 || height == 0 || width * 3 != panorama_width
      || width % 2 != 0) {
    *what = g_strdup_printf ("Cannot use the config file \"%s\": its %ux%u "
        "panorama is not three cameras of an even width side by side", path,
        panorama_width, height);
    rig_free (rig);
    return NULL;
  }
  rig->camera_width = width;
  rig->camera_height = height;
  rig->n_cameras = 3;
  rig->widths[0] = rig->widths[1] = rig->widths[2] = width;
  rig->heights[0] = rig->heights[1] = rig->heights[2] = height;
  return rig;
}

/* Whether two rigs take the same inputs: as many cameras, each of the
 * same size. */
static gboolean
same_cameras (const ZelvoRig * a, const ZelvoRig * b)
{
  guint i;

  if (a->n_cameras != b->n_cameras)
    return FALSE;
  for (i = 0; i < a->n_cameras; ++i)
    if (a->widths[i] != b->widths[i] || a->heights[i] != b->heights[i])
      return FALSE;
  return TRUE;
}

/* "320x240 cameras" for a three-camera file, "2 cameras of 64x48" or
 * "3 cameras of 64x48, 48x40, 64x48" for a rig file. */
static gchar *
cameras_text (const ZelvoRig * rig, gboolean with_word)
{
  GString *text = g_string_new (NULL);
  gboolean same = TRUE;
  guint i;

  for (i = 1; i < rig->n_cameras; ++i)
    same = same && rig->widths[i] == rig->widths[0]
        && rig->heights[i] == rig->heights[0];
  if (!rig->wide) {
    g_string_append_printf (text, "%ux%u%s", rig->widths[0], rig->heights[0],
        with_word ? " cameras" : "");
    return g_string_free (text, FALSE);
  }
  g_string_append_printf (text, "%u cameras of ", rig->n_cameras);
  for (i = 0; i < (same ? 1 : rig->n_cameras); ++i)
    g_string_append_printf (text, "%s%ux%u", i > 0 ? ", " : "",
        rig->widths[i], rig->heights[i]);
  return g_string_free (text, FALSE);
}

/* What the properties ask of a rig's context. */
typedef struct
{
  gboolean enhance;
  guint32 time_constant_us;
  guint32 interval_us;
  GstZelvoStitchBackground background;
} RigSettings;

static void
wanted_settings (GstZelvoStitch * self, RigSettings * wanted)
{
  GST_OBJECT_LOCK (self);
  wanted->enhance = self->enhance;
  wanted->time_constant_us = microseconds (self->time_constant);
  /* Measurements come once a frame: by default the smoothing runs on the
   * stream's frame time. */
  wanted->interval_us = self->frame_interval > 0.0 ?
      microseconds (self->frame_interval) : self->rate_interval_us;
  wanted->background = self->background;
  GST_OBJECT_UNLOCK (self);
}

/* A rig file takes no background (its uncovered pixels are video
 * black): asked for, it is a warning, once for each rig while it is
 * asked for, and nothing changes. */
static void
warn_rig_background (GstZelvoStitch * self, ZelvoRig * rig,
    const RigSettings * wanted)
{
  gboolean background = wanted->background != GST_ZELVO_STITCH_BACKGROUND_EXACT;

  if (background && !rig->background_warned)
    GST_ELEMENT_WARNING (self, STREAM, FAILED,
        ("background applies to three-camera config files only; the rig "
            "file \"%s\" leaves video black where no camera reaches.",
            rig->location), (NULL));
  rig->background_warned = background;
}

/* Sets on a rig's context what differs from what is set. 0, or the
 * library's result with *what saying what could not be done. */
static guint8
apply_settings (GstZelvoStitch * self, ZelvoRig * rig,
    const RigSettings * wanted, const gchar ** what)
{
  guint8 rc;

  if (rig->wide)
    warn_rig_background (self, rig, wanted);
  if (wanted->enhance != rig->enhance_active
      || (wanted->enhance
          && (wanted->interval_us != rig->enhance_interval_us
              || wanted->time_constant_us != rig->enhance_time_constant_us))) {
    ZelvoEnhanceSettings settings;

    memset (&settings, 0, sizeof settings);
    /* A rig file's enhanced mode is its exposure and colour matching. */
    settings.flags = !wanted->enhance ? 0 : rig->wide ?
        ZELVO_ENHANCE_EXPOSURE : ZELVO_ENHANCE_ALL;
    settings.timeConstantUs = wanted->time_constant_us;
    settings.intervalUs = wanted->interval_us;
    rc = Zelvo_SetEnhancedMode (&rig->context, &settings);
    if (rc != ZELVO_OK) {
      *what = wanted->enhance ? "Cannot turn the enhanced mode on" :
          "Cannot turn the enhanced mode off";
      return rc;
    }
    GST_INFO ("enhanced mode %s (time constant %u us, a measurement every "
        "%u us)", wanted->enhance ? "on" : "off", settings.timeConstantUs,
        settings.intervalUs);
    rig->enhance_active = wanted->enhance;
    rig->enhance_interval_us = wanted->interval_us;
    rig->enhance_time_constant_us = wanted->time_constant_us;
  }
  if (!rig->wide && wanted->background != rig->background) {
    gboolean black = wanted->background == GST_ZELVO_STITCH_BACKGROUND_BLACK;
    rc = Zelvo_SetBackground (&rig->context, black ? 16 : 0, 128, 128);
    if (rc != ZELVO_OK) {
      *what = "Cannot set the background";
      return rc;
    }
    rig->background = wanted->background;
  }
  return ZELVO_OK;
}

/* ---- start and stop --------------------------------------------------- */

static void
release_streaming_state (GstZelvoStitch * self)
{
  zelvo_bands_free (self->pool);
  self->pool = NULL;
  rig_free (self->retiring);
  self->retiring = NULL;
  GST_OBJECT_LOCK (self);
  rig_free (self->rig);
  self->rig = NULL;
  GST_OBJECT_UNLOCK (self);
  g_free (self->black);
  self->black = NULL;
}

/* The frame size that holds every camera's frame: the black frame's. */
static void
largest_camera (const ZelvoRig * rig, guint * width, guint * height)
{
  guint i;

  *width = *height = 0;
  for (i = 0; i < rig->n_cameras; ++i) {
    *width = MAX (*width, rig->widths[i]);
    *height = MAX (*height, rig->heights[i]);
  }
}

/* A black I420 camera frame, composed in place of an input that has no
 * frame: as large as the largest camera, each camera described in it with
 * its own size. */
static void
make_black_frame (GstZelvoStitch * self)
{
  guint width, height;
  gsize luma, chroma;

  largest_camera (self->rig, &width, &height);
  luma = (gsize) width * height;
  chroma = (gsize) ((width + 1) / 2) * ((height + 1) / 2);

  self->black = g_malloc (luma + 2 * chroma);
  memset (self->black, 16, luma);
  memset (self->black + luma, 128, 2 * chroma);
}

/* ---- loading a new rig while streaming -------------------------------- */

/* Runs on the loader thread: frees the rigs the aggregate thread has put
 * aside, loads each path asked for in turn and leaves the newest rig that
 * loads for the aggregate thread, which takes it between two frames (see
 * take_reloaded_rig). A file that does not load is a warning; the running
 * rig goes on. */
static gpointer
reload_thread_func (gpointer data)
{
  GstZelvoStitch *self = data;

  for (;;) {
    gchar *path, *what = NULL;
    GSList *retired;
    ZelvoRig *rig;
    guint8 rc = 0;

    g_mutex_lock (&self->reload_lock);
    path = self->reload_wanted;
    self->reload_wanted = NULL;
    retired = self->reload_retired;
    self->reload_retired = NULL;
    if (path == NULL && retired == NULL) {
      self->reload_running = FALSE;
      g_mutex_unlock (&self->reload_lock);
      break;
    }
    g_mutex_unlock (&self->reload_lock);
    g_slist_free_full (retired, (GDestroyNotify) rig_free);
    if (path == NULL)
      continue;

    GST_INFO_OBJECT (self, "loading %s while streaming", path);
    rig = rig_load (path, &what, &rc);
    if (rig != NULL) {
      /* The enhanced mode and background as they are asked for now, so
       * that the switch itself costs the aggregate thread nothing. */
      RigSettings wanted;
      const gchar *failed = NULL;

      wanted_settings (self, &wanted);
      rc = apply_settings (self, rig, &wanted, &failed);
      if (rc != ZELVO_OK) {
        what = g_strdup_printf ("%s for the config file \"%s\": %s", failed,
            path, Zelvo_ResultText (rc));
        rig_free (rig);
        rig = NULL;
      }
    }
    if (rig == NULL) {
      GST_ELEMENT_WARNING (self, RESOURCE, READ,
          ("%s; the rig loaded before goes on.", what), ("result %u", rc));
      g_free (what);
    } else {
      /* The aggregate thread takes it before its next frame. */
      g_mutex_lock (&self->reload_lock);
      rig_free (self->reload_ready);
      self->reload_ready = rig;
      g_mutex_unlock (&self->reload_lock);
    }
    g_free (path);
  }
  gst_object_unref (self);
  return NULL;
}

/* Starts the loader unless it runs; with reload_lock held. Returns a
 * loader that has finished, for the caller to join once the lock is
 * released. */
static GThread *
wake_loader (GstZelvoStitch * self)
{
  GThread *finished = NULL;

  if (!self->reload_running) {
    finished = self->reload_thread;
    self->reload_running = TRUE;
    self->reload_thread = g_thread_new ("zelvo-reload", reload_thread_func,
        gst_object_ref (self));
  }
  return finished;
}

static void
queue_reload (GstZelvoStitch * self, const gchar * path)
{
  GThread *finished;

  if (path == NULL || path[0] == '\0') {
    GST_ELEMENT_WARNING (self, RESOURCE, NOT_FOUND,
        ("No config file given; the rig loaded before goes on."), (NULL));
    return;
  }
  g_mutex_lock (&self->reload_lock);
  g_free (self->reload_wanted);
  self->reload_wanted = g_strdup (path);
  finished = wake_loader (self);
  g_mutex_unlock (&self->reload_lock);
  if (finished != NULL)
    g_thread_join (finished);
}

/* Hands a rig that no longer composes to the loader to free. */
static void
retire_rig (GstZelvoStitch * self, ZelvoRig * rig)
{
  GThread *finished;

  g_mutex_lock (&self->reload_lock);
  self->reload_retired = g_slist_prepend (self->reload_retired, rig);
  finished = wake_loader (self);
  g_mutex_unlock (&self->reload_lock);
  /* (A finished loader has returned, or is about to: a short wait.) */
  if (finished != NULL)
    g_thread_join (finished);
}

/* Waits for the loader and drops whatever it loaded or had still to load. */
static void
stop_reloading (GstZelvoStitch * self)
{
  GThread *thread;

  g_mutex_lock (&self->reload_lock);
  g_free (self->reload_wanted);
  self->reload_wanted = NULL;
  thread = self->reload_thread;
  self->reload_thread = NULL;
  g_mutex_unlock (&self->reload_lock);
  /* The loader holds a reference: the last one, dropped as it returns,
   * finalizes the element on the loader's own thread, which has nothing
   * to wait for then. */
  if (thread == g_thread_self ())
    g_thread_unref (thread);
  else if (thread != NULL)
    g_thread_join (thread);
  g_mutex_lock (&self->reload_lock);
  rig_free (self->reload_ready);
  self->reload_ready = NULL;
  g_slist_free_full (self->reload_retired, (GDestroyNotify) rig_free);
  self->reload_retired = NULL;
  g_mutex_unlock (&self->reload_lock);
}

/* On the aggregate thread, between two frames: puts a rig the loader has
 * made ready in place of the running one, when it fits the streams (same
 * camera size as the caps, a window for the current show mode); otherwise
 * a warning, and the running rig goes on. Before a frame (in_frame) the
 * switch is made when the new rig's window has the size of the output
 * caps; otherwise the rig waits for the renegotiation that this asks for,
 * and is taken in update_caps. */
static void
take_reloaded_rig (GstZelvoStitch * self, GstZelvoStitchShowMode mode,
    gboolean in_frame)
{
  ZelvoRig *rig, *old;
  gchar *problem;
  guint width, height;

  g_mutex_lock (&self->reload_lock);
  rig = self->reload_ready;
  if (rig != NULL && in_frame && same_cameras (rig, self->rig)) {
    gboolean resize;
    problem = window_problem (rig, mode, &width, &height);
    resize = problem == NULL && (width != self->window_width
        || height != self->window_height);
    g_free (problem);
    if (resize) {
      g_mutex_unlock (&self->reload_lock);
      gst_pad_mark_reconfigure (GST_AGGREGATOR_SRC_PAD (self));
      return;
    }
  }
  self->reload_ready = NULL;
  g_mutex_unlock (&self->reload_lock);
  if (rig == NULL)
    return;

  if (!same_cameras (rig, self->rig)) {
    /* The pads and their caps are the running rig's: a rig of other
     * cameras would need other inputs. */
    gchar *theirs = cameras_text (rig, TRUE);
    gchar *ours = cameras_text (self->rig, FALSE);
    GST_ELEMENT_WARNING (self, RESOURCE, READ,
        ("Cannot use the config file \"%s\" while streaming: it describes "
            "%s, but the inputs are %s; the rig loaded before goes on.",
            rig->location, theirs, ours), (NULL));
    g_free (theirs);
    g_free (ours);
    retire_rig (self, rig);
    return;
  }
  problem = window_problem (rig, mode, &width, &height);
  if (problem != NULL) {
    GST_ELEMENT_WARNING (self, RESOURCE, READ,
        ("Cannot use %s; the rig loaded before goes on.", problem), (NULL));
    g_free (problem);
    retire_rig (self, rig);
    return;
  }
  if (in_frame) {
    guint16 w = 0, h = 0;
    Zelvo_SetShowMode ((guint8) mode, &rig->context, &w, &h);
  }
  GST_OBJECT_LOCK (self);
  old = self->rig;
  self->rig = rig;
  GST_OBJECT_UNLOCK (self);
  GST_INFO_OBJECT (self, "composing with %s now", rig->location);
  /* Freeing a large table takes a few milliseconds and slows the threads
   * that compose: the loader frees it once this frame is out. */
  if (self->retiring != NULL)
    retire_rig (self, self->retiring);
  self->retiring = old;
}

static gboolean
gst_zelvo_stitch_start (GstAggregator * agg)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);
  gchar *path, *what = NULL;
  guint threads;
  ZelvoRig *rig;
  guint8 rc = 0;

  if (!GST_AGGREGATOR_CLASS (parent_class)->start (agg))
    return FALSE;

  GST_OBJECT_LOCK (self);
  path = g_strdup (self->config_location);
  threads = self->threads;
  GST_OBJECT_UNLOCK (self);

  if (path == NULL || path[0] == '\0') {
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
        ("No config file: set the config-location property to the rig's "
            "config file."), (NULL));
    goto fail;
  }
  rig = rig_load (path, &what, &rc);
  if (rig == NULL) {
    if (rc == ZELVO_ERR_FILE)
      GST_ELEMENT_ERROR (self, RESOURCE, OPEN_READ, ("%s.", what),
          ("Zelvo_InitCombineParam returned %u", rc));
    else
      GST_ELEMENT_ERROR (self, RESOURCE, READ, ("%s.", what),
          ("Zelvo_InitCombineParam returned %u", rc));
    g_free (what);
    goto fail;
  }
  GST_OBJECT_LOCK (self);
  self->rig = rig;
  GST_OBJECT_UNLOCK (self);
  {
    gchar *cameras = cameras_text (rig, TRUE);
    GST_INFO_OBJECT (self, "loaded %s: %s", path, cameras);
    g_free (cameras);
  }
  /* The pads the loaded rig needs: one for each of its cameras. */
  if (!check_pads (self))
    goto fail;
  make_black_frame (self);

  if (threads == 0)
    threads = (guint) g_get_num_processors ();
  threads = CLAMP (threads, 1, MAX_THREADS);
  if (threads > 1) {
    self->pool = zelvo_bands_new (threads);
    if (self->pool == NULL || zelvo_bands_threads (self->pool) != threads) {
      GST_ELEMENT_ERROR (self, RESOURCE, FAILED,
          ("Cannot start %u composing threads: %s.", threads,
              self->pool == NULL ? "out of memory" :
              "the system has no more threads to give"), (NULL));
      goto fail;
    }
  }
  GST_INFO_OBJECT (self, "composing on %u thread(s)", threads);

  self->active_mode = DEFAULT_SHOW_MODE;
  self->window_width = self->window_height = 0;
  GST_OBJECT_LOCK (self);
  self->started = TRUE;
  GST_OBJECT_UNLOCK (self);
  g_free (path);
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
  stop_reloading (self);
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
  guint width = 0, height = 0;
  gint index = camera_index (pad);

  GST_OBJECT_LOCK (self);
  if (self->rig != NULL && index >= 0 && (guint) index < self->rig->n_cameras) {
    width = self->rig->widths[index];
    height = self->rig->heights[index];
  }
  GST_OBJECT_UNLOCK (self);
  if (width > 0) {
    GstCaps *exact = gst_caps_copy (caps);
    gst_caps_set_simple (exact, "width", G_TYPE_INT, (gint) width, "height",
        G_TYPE_INT, (gint) height, NULL);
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

  if (GST_EVENT_TYPE (event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    GstVideoInfo info;
    gint index = camera_index (GST_PAD (pad));
    gchar *location = NULL;
    guint width = 0, height = 0;
    gboolean wide = FALSE;

    GST_OBJECT_LOCK (self);
    if (self->rig != NULL && index >= 0
        && (guint) index < self->rig->n_cameras) {
      location = g_strdup (self->rig->location);
      width = self->rig->widths[index];
      height = self->rig->heights[index];
      wide = self->rig->wide;
    }
    GST_OBJECT_UNLOCK (self);
    gst_event_parse_caps (event, &caps);
    if (location != NULL && gst_video_info_from_caps (&info, caps)
        && (GST_VIDEO_INFO_WIDTH (&info) != (gint) width
            || GST_VIDEO_INFO_HEIGHT (&info) != (gint) height)) {
      if (!wide)
        GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
            ("sink_%d (%s camera) gets %dx%d frames, but the config file "
                "\"%s\" describes %ux%u cameras.", index, camera_names[index],
                GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info),
                location, width, height), ("caps %" GST_PTR_FORMAT, caps));
      else
        GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
            ("sink_%d (camera %d) gets %dx%d frames, but camera %d of the rig "
                "file \"%s\" is %ux%u.", index, index,
                GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info),
                index, location, width, height), ("caps %" GST_PTR_FORMAT,
                caps));
      g_free (location);
      gst_event_unref (event);
      return FALSE;
    }
    g_free (location);
  }
  return GST_AGGREGATOR_CLASS (parent_class)->sink_event (agg, pad, event);
}

/* ---- output caps ------------------------------------------------------ */

static GstFlowReturn
gst_zelvo_stitch_update_src_caps (GstAggregator * agg, GstCaps * downstream,
    GstCaps ** ret)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (agg);
  GstVideoAggregatorPad *pads[ZELVO_STITCH_MAX_CAMERAS];
  gboolean all_known = TRUE;
  guint i, n = camera_count (self->rig);

  /* The output format follows the centre camera's: wait until every
   * camera's caps are known. */
  get_camera_pads (self, pads);
  GST_OBJECT_LOCK (self);
  for (i = 0; i < n; ++i)
    if (pads[i] == NULL || pads[i]->info.finfo == NULL
        || GST_VIDEO_INFO_FORMAT (&pads[i]->info) == GST_VIDEO_FORMAT_UNKNOWN)
      all_known = FALSE;
  GST_OBJECT_UNLOCK (self);
  release_camera_pads (pads);
  if (!all_known) {
    GST_DEBUG_OBJECT (self, "waiting for the caps of all %u cameras", n);
    return GST_AGGREGATOR_FLOW_NEED_DATA;
  }
  return GST_AGGREGATOR_CLASS (parent_class)->update_src_caps (agg, downstream,
      ret);
}

static GstCaps *
gst_zelvo_stitch_update_caps (GstVideoAggregator * vagg, GstCaps * downstream)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (vagg);
  GstVideoAggregatorPad *pads[ZELVO_STITCH_MAX_CAMERAS];
  GstVideoInfo centre;
  guint middle;
  GstZelvoStitchShowMode mode;
  guint width = 0, height = 0;
  GstVideoFormat formats[2];
  gchar *colorimetry, *chroma_site, *problem;
  GstCaps *ours, *result;
  gint i;

  if (self->rig == NULL)
    return gst_caps_new_empty ();

  GST_OBJECT_LOCK (self);
  mode = self->show_mode;
  GST_OBJECT_UNLOCK (self);

  /* Between two frames: the place where a rig loaded while streaming
   * takes over. */
  take_reloaded_rig (self, mode, FALSE);

  /* The window of that mode, from the header: the context keeps the mode
   * of the caps in use until these are accepted. */
  problem = window_problem (self->rig, mode, &width, &height);
  if (problem != NULL) {
    problem[0] = g_ascii_toupper (problem[0]);
    GST_ELEMENT_ERROR (self, RESOURCE, READ, ("%s.", problem), (NULL));
    g_free (problem);
    return gst_caps_new_empty ();
  }

  /* The centre camera: the middle one of a rig file's. */
  middle = camera_count (self->rig) / 2;
  get_camera_pads (self, pads);
  GST_OBJECT_LOCK (self);
  gst_video_info_init (&centre);
  if (pads[middle] != NULL && pads[middle]->info.finfo != NULL)
    centre = pads[middle]->info;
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

  Zelvo_SetShowMode ((guint8) self->negotiating_mode, &self->rig->context,
      &width, &height);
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
  /* The frame time of the stream, as the tool takes it from a stream's
   * frame rate: the enhanced mode's default measuring interval. */
  GST_OBJECT_LOCK (self);
  self->rate_interval_us = GST_VIDEO_INFO_FPS_N (&info) > 0
      && GST_VIDEO_INFO_FPS_D (&info) > 0 ?
      microseconds ((gdouble) GST_VIDEO_INFO_FPS_D (&info)
      / GST_VIDEO_INFO_FPS_N (&info)) : 0;
  GST_OBJECT_UNLOCK (self);
  GST_INFO_OBJECT (self, "output %s %ux%u (show-mode %d)",
      gst_video_format_to_string (GST_VIDEO_INFO_FORMAT (&info)), width,
      height, self->active_mode);
  return TRUE;
}

/* ---- composition ------------------------------------------------------ */

typedef struct
{
  ZelvoRig *rig;
  ZelvoImage cameras[ZELVO_STITCH_MAX_CAMERAS];
  ZelvoImage output;
  guint band_rows;
  gint result;                  /* the first non-zero result code, atomically */
} ComposeJob;

static void
compose_band (void *data, unsigned band)
{
  ComposeJob *job = data;
  ZelvoRig *rig = job->rig;
  guint first = band * job->band_rows;
  guint8 rc;

  if (rig->wide)
    rc = Zelvo_ComposeRig (job->cameras, rig->n_cameras, &job->output,
        (guint16) first, (guint16) job->band_rows, &rig->context);
  else
    rc = Zelvo_ComposeImage (&job->cameras[0], &job->cameras[1],
        &job->cameras[2], (guint16) rig->camera_width,
        (guint16) rig->camera_height, &job->output, (guint16) first,
        (guint16) job->band_rows, &rig->context);
  if (rc != ZELVO_OK)
    g_atomic_int_compare_and_exchange (&job->result, 0, rc);
}

/* Bytes from where a plane's data starts to the end of the memory mapped
 * for it, and before that start, back to the mapping's first byte. FALSE
 * when the plane does not start inside its mapping. */
static gboolean
plane_room (const GstVideoFrame * frame, guint plane, gsize * before,
    gsize * after)
{
  /* With a GstVideoMeta each plane is mapped on its own; without one the
   * buffer is mapped once and the planes lie at offsets inside it. */
  const GstMapInfo *map = &frame->map[frame->meta != NULL ? plane : 0];
  const guint8 *start = frame->data[plane];

  if (map->data == NULL || start == NULL || start < map->data
      || start >= map->data + map->size)
    return FALSE;
  *before = (gsize) (start - map->data);
  *after = map->size - *before;
  return TRUE;
}

/* Whether `rows` rows of `row_bytes` bytes each, `stride` bytes apart (the
 * plane's own), lie inside the memory mapped for the plane. The strides
 * come from the buffer's GstVideoMeta, which can claim more than the
 * memory holds. */
static gboolean
plane_fits (const GstVideoFrame * frame, guint plane, guint rows,
    gsize row_bytes)
{
  gint stride = GST_VIDEO_FRAME_PLANE_STRIDE (frame, plane);
  gsize before, after, span;

  if (rows == 0)
    return TRUE;
  if (!plane_room (frame, plane, &before, &after))
    return FALSE;
  span = (gsize) (rows - 1) * (gsize) ABS ((gint64) stride);
  if (stride >= 0)
    return span <= after && row_bytes <= after - span;
  return span <= before && row_bytes <= after;
}

/* Every plane of a camera frame reaches no further than its memory: the
 * rows the library reads (4:2:0, chroma rows and columns rounded down). */
static gboolean
check_camera_planes (GstZelvoStitch * self, gint index, GstVideoFrame * frame)
{
  guint width = GST_VIDEO_FRAME_WIDTH (frame);
  guint height = GST_VIDEO_FRAME_HEIGHT (frame);
  gboolean nv12 = GST_VIDEO_FRAME_FORMAT (frame) == GST_VIDEO_FORMAT_NV12;
  guint plane, n_planes = GST_VIDEO_FRAME_N_PLANES (frame);

  for (plane = 0; plane < n_planes; ++plane) {
    guint rows = plane == 0 ? height : height / 2;
    gsize row_bytes = plane == 0 ? width : nv12 ? 2 * (width / 2) : width / 2;
    if (!plane_fits (frame, plane, rows, row_bytes)) {
      gchar *label = camera_label (self->rig, index);
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("sink_%d (%s) gets a frame whose plane %u (%u rows %d "
              "bytes apart) reaches past the %" G_GSIZE_FORMAT " bytes of "
              "memory it comes in.", index, label, plane, rows,
              GST_VIDEO_FRAME_PLANE_STRIDE (frame, plane),
              frame->map[frame->meta != NULL ? plane : 0].size), (NULL));
      g_free (label);
      return FALSE;
    }
  }
  return TRUE;
}

/* The output frame holds every row finish_output writes: GStreamer's 4:2:0
 * rows, chroma rounded up. */
static gboolean
check_output_planes (GstZelvoStitch * self, GstVideoFrame * frame)
{
  guint width = GST_VIDEO_FRAME_WIDTH (frame);
  guint height = GST_VIDEO_FRAME_HEIGHT (frame);
  gboolean nv12 = GST_VIDEO_FRAME_FORMAT (frame) == GST_VIDEO_FORMAT_NV12;
  guint plane, n_planes = GST_VIDEO_FRAME_N_PLANES (frame);
  guint cw = (width + 1) / 2, ch = (height + 1) / 2;

  for (plane = 0; plane < n_planes; ++plane) {
    guint rows = plane == 0 ? height : ch;
    gsize row_bytes = plane == 0 ? width : nv12 ? 2 * cw : cw;
    if (GST_VIDEO_FRAME_PLANE_STRIDE (frame, plane) < (gint) row_bytes
        || !plane_fits (frame, plane, rows, row_bytes)) {
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("The output buffer's plane %u (%u rows %d bytes apart) does not "
              "fit the memory it comes in.", plane, rows,
              GST_VIDEO_FRAME_PLANE_STRIDE (frame, plane)), (NULL));
      return FALSE;
    }
  }
  return TRUE;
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
  guint width, height;
  gsize luma, chroma;

  /* (Every camera's rows fit the largest one's planes.) */
  largest_camera (self->rig, &width, &height);
  luma = (gsize) width * height;
  chroma = (gsize) ((width + 1) / 2) * ((height + 1) / 2);

  memset (image, 0, sizeof *image);
  image->format = ZELVO_FORMAT_I420;
  image->planes[0] = self->black;
  image->planes[1] = self->black + luma;
  image->planes[2] = self->black + luma + chroma;
  image->strides[0] = (gint32) width;
  image->strides[1] = image->strides[2] = (gint32) ((width + 1) / 2);
}

/* Brings the rig's context to what the properties ask and, with the
 * enhanced mode on, measures the cameras' exposure on this frame (before
 * any band composes it). A frame with a black stand-in for a missing input
 * is not measured: the corrections keep what the real frames gave. */
static gboolean
prepare_rig (GstZelvoStitch * self, ComposeJob * job, gboolean all_real)
{
  ZelvoRig *rig = self->rig;
  RigSettings wanted;
  const gchar *what = NULL;
  guint8 rc;

  wanted_settings (self, &wanted);
  rc = apply_settings (self, rig, &wanted, &what);
  if (rc != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("%s: %s.", what, Zelvo_ResultText (rc)), ("result %u", rc));
    return FALSE;
  }
  if (!rig->enhance_active || !all_real)
    return TRUE;

  if (rig->wide)
    rc = Zelvo_MeasureRigExposure (job->cameras, rig->n_cameras,
        &rig->context);
  else
    rc = Zelvo_MeasureExposure (&job->cameras[0], &job->cameras[1],
        &job->cameras[2], (guint16) rig->camera_width,
        (guint16) rig->camera_height, &rig->context);
  if (rc != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("Cannot measure the cameras' exposure: %s.", Zelvo_ResultText (rc)),
        ("%s returned %u", rig->wide ? "Zelvo_MeasureRigExposure" :
            "Zelvo_MeasureExposure", rc));
    return FALSE;
  }
  if (rig->wide
      && gst_debug_category_get_threshold (GST_CAT_DEFAULT) >= GST_LEVEL_LOG) {
    ZelvoSideCorrection c[ZELVO_STITCH_MAX_CAMERAS];
    guint i;
    if (Zelvo_GetRigCorrections (&rig->context, c,
            ZELVO_STITCH_MAX_CAMERAS) == ZELVO_OK)
      for (i = 0; i < rig->n_cameras; ++i)
        GST_LOG_OBJECT (self, "camera %u: gain %.4f U %+.2f V %+.2f", i,
            c[i].gain, c[i].offsetU, c[i].offsetV);
  } else if (gst_debug_category_get_threshold (GST_CAT_DEFAULT) >=
      GST_LEVEL_LOG) {
    ZelvoCorrections c;
    if (Zelvo_GetCorrections (&rig->context, &c) == ZELVO_OK)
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
 * as it is, is cleared as far as the frame's memory goes, so that no stale
 * memory of a pooled buffer goes downstream (into a file, say). */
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
    gsize before = 0, after = 0;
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
    /* (check_output_planes has made sure the rows themselves fit.) */
    if (stride > 0 && (guint) stride > row_bytes
        && plane_room (frame, plane, &before, &after))
      for (row = 0; row < rows; ++row) {
        gsize start = (gsize) row * stride + row_bytes;
        gsize end = MIN ((gsize) (row + 1) * stride, after);
        if (start < end)
          memset (data + start, 0, end - start);
      }
  }
}

static GstFlowReturn
gst_zelvo_stitch_aggregate_frames (GstVideoAggregator * vagg,
    GstBuffer * outbuf)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (vagg);
  GstVideoAggregatorPad *pads[ZELVO_STITCH_MAX_CAMERAS];
  GstVideoFrame out;
  ComposeJob job;
  GstFlowReturn ret = GST_FLOW_OK;
  GstZelvoStitchEndedCamera ended_camera;
  guint threads, n_bands, n_cameras;
  gboolean all_real = TRUE;
  gint i;

  take_reloaded_rig (self, self->active_mode, TRUE);
  memset (&job, 0, sizeof job);
  job.rig = self->rig;
  n_cameras = camera_count (self->rig);
  GST_OBJECT_LOCK (self);
  ended_camera = self->ended_camera;
  GST_OBJECT_UNLOCK (self);
  get_camera_pads (self, pads);
  for (i = 0; (guint) i < n_cameras; ++i) {
    GstVideoFrame *frame;
    gchar *label;

    if (pads[i] == NULL) {
      label = camera_label (self->rig, i);
      GST_ELEMENT_ERROR (self, STREAM, FAILED,
          ("sink_%d (%s) was released while streaming.", i, label), (NULL));
      g_free (label);
      ret = GST_FLOW_ERROR;
      goto done;
    }
    frame = gst_video_aggregator_pad_get_prepared_frame (pads[i]);
    if (frame == NULL) {
      /* A pad with repeat-after-eos keeps its last frame, and is not here. */
      if (gst_aggregator_pad_is_eos (GST_AGGREGATOR_PAD (pads[i]))
          && ended_camera == GST_ZELVO_STITCH_ENDED_CAMERA_END) {
        label = camera_label (self->rig, i);
        GST_INFO_OBJECT (self, "the %s's stream has ended: so does the "
            "panorama", label);
        g_free (label);
        ret = GST_FLOW_EOS;
        goto done;
      }
      GST_LOG_OBJECT (self, "no frame of sink_%d for this time: composing "
          "black", i);
      describe_black (self, &job.cameras[i]);
      all_real = FALSE;
      continue;
    }
    if ((guint) GST_VIDEO_FRAME_WIDTH (frame) != self->rig->widths[i]
        || (guint) GST_VIDEO_FRAME_HEIGHT (frame) != self->rig->heights[i]) {
      if (!self->rig->wide)
        GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
            ("sink_%d (%s camera) gets %ux%u frames, but the config file "
                "\"%s\" describes %ux%u cameras.", i, camera_names[i],
                GST_VIDEO_FRAME_WIDTH (frame), GST_VIDEO_FRAME_HEIGHT (frame),
                self->rig->location, self->rig->camera_width,
                self->rig->camera_height), (NULL));
      else
        GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
            ("sink_%d (camera %d) gets %ux%u frames, but camera %d of the rig "
                "file \"%s\" is %ux%u.", i, i, GST_VIDEO_FRAME_WIDTH (frame),
                GST_VIDEO_FRAME_HEIGHT (frame), i, self->rig->location,
                self->rig->widths[i], self->rig->heights[i]), (NULL));
      ret = GST_FLOW_ERROR;
      goto done;
    }
    if (!check_camera_planes (self, i, frame)) {
      ret = GST_FLOW_ERROR;
      goto done;
    }
    describe_frame (frame, &job.cameras[i]);
  }

  if (!prepare_rig (self, &job, all_real)) {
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
  if (!check_output_planes (self, &out)) {
    gst_video_frame_unmap (&out);
    ret = GST_FLOW_ERROR;
    goto done;
  }
  describe_frame (&out, &job.output);

  /* Bands start on even rows; a few per thread, at least a row pair each. */
  threads = zelvo_bands_threads (self->pool);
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
    zelvo_bands_run (self->pool, n_bands, compose_band, &job);

  if (job.result != ZELVO_OK) {
    GST_ELEMENT_ERROR (self, STREAM, FAILED,
        ("Cannot compose the panorama: %s.", Zelvo_ResultText (job.result)),
        ("%s returned %d", self->rig->wide ? "Zelvo_ComposeRig" :
            "Zelvo_ComposeImage", job.result));
    ret = GST_FLOW_ERROR;
  } else {
    finish_output (&out);
  }
  gst_video_frame_unmap (&out);

done:
  release_camera_pads (pads);
  if (self->retiring != NULL) {
    retire_rig (self, self->retiring);
    self->retiring = NULL;
  }
  return ret;
}

/* ---- class ------------------------------------------------------------ */

static void
gst_zelvo_stitch_finalize (GObject * object)
{
  GstZelvoStitch *self = GST_ZELVO_STITCH (object);

  stop_reloading (self);
  release_streaming_state (self);
  g_mutex_clear (&self->reload_lock);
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
          "'zelvo calibrate', or a rig file of 2 to 8 cameras written by "
          "Zelvo_CreateRig); read when the element starts. Set while "
          "playing, the new file loads beside the running rig, which "
          "composes until it is ready and then gives way between two "
          "frames; a file that does not load, or that describes other "
          "cameras (another count or size), is a warning and the running "
          "rig goes on", NULL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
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
          "exact panorama; may change while playing. With a rig file: its "
          "cameras' exposure and colour matched to the middle camera's "
          "through their blend zones, measured on every frame",
          DEFAULT_ENHANCE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_TIME_CONSTANT,
      g_param_spec_double ("time-constant", "Time constant",
          "With enhance: seconds the exposure correction takes to follow a "
          "change of light (as the zelvo tool's --time-constant)",
          0.001, 60.0, DEFAULT_TIME_CONSTANT,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_FRAME_INTERVAL,
      g_param_spec_double ("frame-interval", "Frame interval",
          "With enhance: seconds between two measurements, which the "
          "smoothing counts in; 0 (the default) takes the frame time of the "
          "negotiated frame rate, as the zelvo tool does for a Y4M stream "
          "(and the library's 1/30 s when the rate is variable)",
          0.0, 60.0, DEFAULT_FRAME_INTERVAL,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_BACKGROUND,
      g_param_spec_enum ("background", "Background",
          "The bytes of output pixels that no camera covers: exact (the "
          "default, the library's exact bytes: luma 0, chroma 128) or black "
          "(video black: luma 16); may change while playing and holds for a "
          "rig loaded while playing too. Three-camera config files only: a "
          "rig file's uncovered pixels are video black, and black is a "
          "warning there and ignored",
          GST_TYPE_ZELVO_STITCH_BACKGROUND, DEFAULT_BACKGROUND,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
          GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_ENDED_CAMERA,
      g_param_spec_enum ("ended-camera", "Ended camera",
          "When a camera's stream ends before the others: end the panorama "
          "with it (the default: every frame shows three cameras), or go on "
          "with that camera's part black until every camera has ended. A "
          "pad whose repeat-after-eos is set keeps its last frame instead, "
          "either way",
          GST_TYPE_ZELVO_STITCH_ENDED_CAMERA, DEFAULT_ENDED_CAMERA,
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
      "each I420 or NV12 of the config's camera size. With a rig file of N "
      "cameras, request sink_0 to sink_N-1, one per camera in the rig's "
      "order, each of its camera's size. The output is I420 or NV12 of the "
      "show mode's window.", "zelvo developers");

  element_class->request_new_pad =
      GST_DEBUG_FUNCPTR (gst_zelvo_stitch_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR (gst_zelvo_stitch_release_pad);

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
  gst_type_mark_as_plugin_api (GST_TYPE_ZELVO_STITCH_ENDED_CAMERA, 0);
  gst_type_mark_as_plugin_api (GST_TYPE_ZELVO_STITCH_BACKGROUND, 0);
}

static void
gst_zelvo_stitch_init (GstZelvoStitch * self)
{
  self->show_mode = DEFAULT_SHOW_MODE;
  self->threads = DEFAULT_THREADS;
  self->enhance = DEFAULT_ENHANCE;
  self->time_constant = DEFAULT_TIME_CONSTANT;
  self->frame_interval = DEFAULT_FRAME_INTERVAL;
  self->ended_camera = DEFAULT_ENDED_CAMERA;
  self->background = DEFAULT_BACKGROUND;
  g_mutex_init (&self->reload_lock);
}
