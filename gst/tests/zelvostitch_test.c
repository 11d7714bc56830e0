/*
 * Tests of the zelvostitch element through the GStreamer API, headless.
 *
 *   zelvostitch_test <case>                 run one case (see the table in main)
 *   zelvostitch_test make-rig PATH [W H [SHIFT]]
 *                                           write the test rig's config file
 *                                           (SHIFT: recalibrated, as in reload)
 *   zelvostitch_test window PATH MODE FMT   print a config's window size and
 *                                           the bytes of one such GStreamer frame
 *   zelvostitch_test compose-rate PATH MODE FRAMES
 *                                           frames per second of the library
 *                                           alone composing that config's
 *                                           panorama on one thread
 *   zelvostitch_test reload-timing W H THREADS
 *                                           a live W x H pipeline at 30/s
 *                                           given a new rig while playing:
 *                                           dropped frames and lateness
 *                                           (exit 1 when one is dropped or
 *                                           a frame period late)
 *
 * Every composed frame is checked against the library itself: the input
 * frames the element saw (taken from a tee beside it, or pushed from
 * appsrc) are packed as I420 and composed by Zelvo_GetCombineImage, and
 * the element's output, unpacked from its strides and format, must match
 * byte for byte.
 *
 * The plugin is found through GST_PLUGIN_PATH; scratch files go to
 * ZELVO_TEST_TMP (or the system's temporary directory).
 */
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelvo.h"

#define CAMERA_W 320
#define CAMERA_H 240
#define FPS 30

static int failures = 0;

#define CHECK(cond, ...) \
  G_STMT_START { \
    if (!(cond)) { \
      ++failures; \
      fprintf (stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf (stderr, __VA_ARGS__); \
      fputc ('\n', stderr); \
    } \
  } G_STMT_END

/* ---- the test rig ------------------------------------------------------ */

/* A rig of three cameras whose views overlap by a fifth of a frame, marked
 * a little inconsistently (as a person marks points), so that the fitted
 * transforms are not whole-pixel shifts and the table has real bilinear
 * weights. Coordinates are for 320 x 240 and scaled to the wanted size;
 * `shift` moves the side cameras' points, for a rig recalibrated. */
static guint8
make_rig_shifted (const char *path, int width, int height, int shift)
{
  static const int left[5][4] = {       /* centre x, y -> left x, y */
    {8, 16, 264, 18}, {56, 24, 312, 29}, {12, 220, 268, 219},
    {60, 200, 316, 202}, {32, 120, 288, 121}
  };
  static const int right[5][4] = {      /* centre x, y -> right x, y */
    {264, 16, 8, 15}, {312, 30, 56, 32}, {260, 224, 4, 222},
    {308, 200, 52, 203}, {290, 110, 34, 111}
  };
  MarkedPoint l[5], lc[5], rc[5], r[5];
  int i;

  for (i = 0; i < 5; ++i) {
    lc[i].x = left[i][0] * width / 320;
    lc[i].y = left[i][1] * height / 240;
    l[i].x = (left[i][2] - shift) * width / 320;
    l[i].y = left[i][3] * height / 240;
    rc[i].x = right[i][0] * width / 320;
    rc[i].y = right[i][1] * height / 240;
    r[i].x = (right[i][2] + shift) * width / 320;
    r[i].y = right[i][3] * height / 240;
  }
  return Zelvo_MarkPoint (l, lc, 5, rc, r, 5, width, height, path);
}

static guint8
make_rig (const char *path, int width, int height)
{
  return make_rig_shifted (path, width, height, 0);
}

/* A file in the scratch directory, named for this process so that cases
 * running at the same time keep apart. */
static gchar *
scratch_path (const char *name)
{
  const char *dir = g_getenv ("ZELVO_TEST_TMP");
  gchar *file, *path;
  if (dir == NULL || dir[0] == '\0')
    dir = g_get_tmp_dir ();
  g_mkdir_with_parents (dir, 0755);
  file = g_strdup_printf ("%ld-%s", (long) getpid (), name);
  path = g_build_filename (dir, file, NULL);
  g_free (file);
  return path;
}

static gchar *rig_path = NULL;

static const char *
rig (void)
{
  if (rig_path == NULL) {
    guint8 rc;
    rig_path = scratch_path ("zelvostitch-rig.cfg");
    rc = make_rig (rig_path, CAMERA_W, CAMERA_H);
    if (rc != ZELVO_OK) {
      fprintf (stderr, "cannot make the test rig %s: %s\n", rig_path,
          Zelvo_ResultText (rc));
      exit (1);
    }
  }
  return rig_path;
}

/* The window size of a show mode of the test rig. */
static void
window_size (const char *config, int mode, guint * width, guint * height)
{
  CombineParam ctx;
  guint16 w = 0, h = 0;

  memset (&ctx, 0, sizeof ctx);
  if (Zelvo_InitCombineParam (&ctx, config) == ZELVO_OK)
    Zelvo_SetShowMode ((guint8) mode, &ctx, &w, &h);
  Zelvo_ReleaseRC (&ctx);
  *width = w;
  *height = h;
}

/* ---- packed I420 frames ------------------------------------------------ */

typedef struct
{
  guint width, height;
  guint8 *data;                 /* Y, then U, then V, tightly packed */
} Packed;

static gsize
packed_size (guint width, guint height)
{
  return (gsize) width * height + 2 * (gsize) (width / 2) * (height / 2);
}

static Packed *
packed_new (guint width, guint height)
{
  Packed *p = g_new0 (Packed, 1);
  p->width = width;
  p->height = height;
  p->data = g_malloc0 (packed_size (width, height));
  return p;
}

static void
packed_free (gpointer data)
{
  Packed *p = data;
  if (p != NULL) {
    g_free (p->data);
    g_free (p);
  }
}

static guint8 *
packed_plane (const Packed * p, int plane)
{
  gsize luma = (gsize) p->width * p->height;
  gsize chroma = (gsize) (p->width / 2) * (p->height / 2);
  return p->data + (plane == 0 ? 0 : plane == 1 ? luma : luma + chroma);
}

/* A frame of pseudo-random bytes. */
static Packed *
packed_random (guint width, guint height, guint32 seed)
{
  Packed *p = packed_new (width, height);
  gsize i, n = packed_size (width, height);
  guint32 x = seed * 2654435761u + 12345u;
  for (i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    p->data[i] = (guint8) (x >> 24);
  }
  return p;
}

/* The frame of a sample, whatever its format (I420 or NV12) and strides. */
static Packed *
packed_from_sample (GstSample * sample)
{
  GstVideoInfo info;
  GstVideoFrame frame;
  Packed *p;
  guint row, col, cw, ch;

  if (!gst_video_info_from_caps (&info, gst_sample_get_caps (sample)))
    return NULL;
  if (!gst_video_frame_map (&frame, &info, gst_sample_get_buffer (sample),
          GST_MAP_READ))
    return NULL;
  p = packed_new (GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info));
  cw = p->width / 2;
  ch = p->height / 2;
  for (row = 0; row < p->height; ++row)
    memcpy (packed_plane (p, 0) + (gsize) row * p->width,
        (guint8 *) GST_VIDEO_FRAME_PLANE_DATA (&frame, 0)
        + (gsize) row * GST_VIDEO_FRAME_PLANE_STRIDE (&frame, 0), p->width);
  for (row = 0; row < ch; ++row) {
    guint8 *u = packed_plane (p, 1) + (gsize) row * cw;
    guint8 *v = packed_plane (p, 2) + (gsize) row * cw;
    if (GST_VIDEO_INFO_FORMAT (&info) == GST_VIDEO_FORMAT_NV12) {
      const guint8 *uv = (guint8 *) GST_VIDEO_FRAME_PLANE_DATA (&frame, 1)
          + (gsize) row * GST_VIDEO_FRAME_PLANE_STRIDE (&frame, 1);
      for (col = 0; col < cw; ++col) {
        u[col] = uv[2 * col];
        v[col] = uv[2 * col + 1];
      }
    } else {
      memcpy (u, (guint8 *) GST_VIDEO_FRAME_PLANE_DATA (&frame, 1)
          + (gsize) row * GST_VIDEO_FRAME_PLANE_STRIDE (&frame, 1), cw);
      memcpy (v, (guint8 *) GST_VIDEO_FRAME_PLANE_DATA (&frame, 2)
          + (gsize) row * GST_VIDEO_FRAME_PLANE_STRIDE (&frame, 2), cw);
    }
  }
  gst_video_frame_unmap (&frame);
  return p;
}

/* The library's panorama of three packed frames in a show mode, composed
 * on a loaded context (whose enhanced mode, if on, applies). */
static Packed *
compose_reference (CombineParam * ctx, int mode, Packed * const cameras[3])
{
  guint16 w = 0, h = 0;
  Packed *out = NULL;
  guint8 rc;

  rc = Zelvo_SetShowMode ((guint8) mode, ctx, &w, &h);
  if (rc == ZELVO_OK)
    rc = Zelvo_GetCombineImage (packed_plane (cameras[0], 0),
        packed_plane (cameras[0], 1), packed_plane (cameras[0], 2),
        packed_plane (cameras[1], 0), packed_plane (cameras[1], 1),
        packed_plane (cameras[1], 2), packed_plane (cameras[2], 0),
        packed_plane (cameras[2], 1), packed_plane (cameras[2], 2),
        (guint16) cameras[0]->width, (guint16) cameras[0]->height, ctx);
  if (rc == ZELVO_OK) {
    /* The library's frame: luma at 0, U at n = w*h, V at n + n/4, chroma
     * rows w/2 bytes apart (the same as packed when w and h are even). */
    gsize n = (gsize) w * h;
    guint row, cw = w / 2u;
    out = packed_new (w, h);
    memcpy (packed_plane (out, 0), ctx->output, n);
    for (row = 0; row < h / 2u; ++row) {
      memcpy (packed_plane (out, 1) + (gsize) row * cw,
          ctx->output + n + (gsize) row * cw, cw);
      memcpy (packed_plane (out, 2) + (gsize) row * cw,
          ctx->output + n + n / 4 + (gsize) row * cw, cw);
    }
  } else {
    fprintf (stderr, "reference composition: %s\n", Zelvo_ResultText (rc));
  }
  return out;
}

/* The library's exact panorama of three packed frames in a show mode. */
static Packed *
reference_panorama (const char *config, int mode, Packed * const cameras[3])
{
  CombineParam ctx;
  Packed *out = NULL;
  guint8 rc;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, config);
  if (rc == ZELVO_OK)
    out = compose_reference (&ctx, mode, cameras);
  else
    fprintf (stderr, "reference load: %s\n", Zelvo_ResultText (rc));
  Zelvo_ReleaseRC (&ctx);
  return out;
}

/* Where two frames first differ, for the failure message. */
static gboolean
same_frame (const Packed * got, const Packed * want, gchar ** where)
{
  gsize i, n;

  if (got == NULL || want == NULL) {
    *where = g_strdup ("a frame is missing");
    return FALSE;
  }
  if (got->width != want->width || got->height != want->height) {
    *where = g_strdup_printf ("size %ux%u, expected %ux%u", got->width,
        got->height, want->width, want->height);
    return FALSE;
  }
  n = packed_size (got->width, got->height);
  for (i = 0; i < n; ++i)
    if (got->data[i] != want->data[i]) {
      *where = g_strdup_printf ("byte %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT
          ": %u, expected %u", i, n, got->data[i], want->data[i]);
      return FALSE;
    }
  return TRUE;
}

/* ---- running pipelines ------------------------------------------------- */

typedef struct
{
  gboolean eos;
  gboolean timed_out;
  GString *errors;              /* every error message, one per line */
} RunResult;

/* Runs the pipeline until EOS, an error or the timeout, then stops it. */
static RunResult
run_to_end (GstElement * pipeline, guint timeout_seconds)
{
  RunResult result = { FALSE, FALSE, g_string_new (NULL) };
  GstBus *bus = gst_element_get_bus (pipeline);
  gint64 deadline = g_get_monotonic_time () + (gint64) timeout_seconds *
      G_USEC_PER_SEC;

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (;;) {
    gint64 left = deadline - g_get_monotonic_time ();
    GstMessage *msg;
    if (left <= 0) {
      result.timed_out = TRUE;
      break;
    }
    msg = gst_bus_timed_pop_filtered (bus, (GstClockTime) left * GST_USECOND,
        GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    if (msg == NULL)
      continue;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
      result.eos = TRUE;
      gst_message_unref (msg);
      break;
    }
    {
      GError *error = NULL;
      gchar *debug = NULL;
      gst_message_parse_error (msg, &error, &debug);
      g_string_append_printf (result.errors, "%s: %s\n",
          GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)), error->message);
      g_clear_error (&error);
      g_free (debug);
    }
    gst_message_unref (msg);
    break;
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  /* Errors posted while the pipeline went down (after the first one). */
  for (;;) {
    GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    GError *error = NULL;
    if (msg == NULL)
      break;
    gst_message_parse_error (msg, &error, NULL);
    g_string_append_printf (result.errors, "%s: %s\n",
        GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)), error->message);
    g_clear_error (&error);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
  return result;
}

static void
run_result_clear (RunResult * result)
{
  g_string_free (result->errors, TRUE);
}

static GstElement *
parse (const gchar * description)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  if (pipeline == NULL || error != NULL) {
    fprintf (stderr, "cannot build the pipeline %s: %s\n", description,
        error != NULL ? error->message : "?");
    exit (1);
  }
  return pipeline;
}

static GstFlowReturn
collect_sample (GstAppSink * sink, gpointer user_data)
{
  GPtrArray *samples = user_data;
  GstSample *sample = gst_app_sink_pull_sample (sink);
  if (sample == NULL)
    return GST_FLOW_ERROR;
  g_ptr_array_add (samples, packed_from_sample (sample));
  gst_sample_unref (sample);
  return GST_FLOW_OK;
}

/* Collects the frames reaching the appsink called `name`. */
static GPtrArray *
collect_from (GstElement * pipeline, const char *name)
{
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), name);
  GstAppSinkCallbacks callbacks = { NULL, NULL, collect_sample };
  GPtrArray *samples = g_ptr_array_new_with_free_func (packed_free);

  gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, samples, NULL);
  gst_object_unref (sink);
  return samples;
}

/* Every output frame is the library's panorama of the input frames of the
 * same index. */
static void
check_frames (const char *what, const char *config, int mode,
    GPtrArray * in[3], GPtrArray * out, guint expected_frames)
{
  guint k;

  CHECK (out->len == expected_frames, "%s: %u frames out, expected %u", what,
      out->len, expected_frames);
  for (k = 0; k < out->len; ++k) {
    Packed *cams[3];
    Packed *want;
    gchar *where = NULL;
    int i;

    for (i = 0; i < 3; ++i) {
      CHECK (k < in[i]->len, "%s: camera %d has no frame %u", what, i, k);
      if (k >= in[i]->len)
        return;
      cams[i] = g_ptr_array_index (in[i], k);
    }
    want = reference_panorama (config, mode, cams);
    CHECK (same_frame (g_ptr_array_index (out, k), want, &where),
        "%s: frame %u: %s", what, k, where);
    g_free (where);
    packed_free (want);
    if (failures > 0)
      return;
  }
}

/* ---- cases: composition ------------------------------------------------ */

/* Three videotestsrc inputs with different patterns, tee'd to appsinks
 * beside the element, in each input format, show mode and thread count. */
static void
test_videotestsrc (void)
{
  static const struct
  {
    const char *format;
    guint threads;
    int mode;
  } cases[] = {
    {"I420", 1, 0}, {"NV12", 0, 0}, {"I420", 3, 1}, {"NV12", 1, 1},
  };
  static const char *const patterns[3] = { "ball", "smpte", "snow" };
  const guint frames = 6;
  guint c;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    GString *desc = g_string_new (NULL);
    GstElement *pipeline;
    GPtrArray *in[3], *out;
    RunResult result;
    gchar *what;
    int i;

    g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
        "threads=%u show-mode=%s ! appsink name=out sync=false ", rig (),
        cases[c].threads, cases[c].mode ? "cropped" : "full");
    for (i = 0; i < 3; ++i)
      g_string_append_printf (desc, "videotestsrc pattern=%s num-buffers=%u ! "
          "video/x-raw,format=%s,width=%d,height=%d,framerate=%d/1 ! "
          "tee name=t%d ! queue ! z.sink_%d  t%d. ! queue ! "
          "appsink name=in%d sync=false ", patterns[i], frames,
          cases[c].format, CAMERA_W, CAMERA_H, FPS, i, i, i, i);
    pipeline = parse (desc->str);
    for (i = 0; i < 3; ++i) {
      gchar *name = g_strdup_printf ("in%d", i);
      in[i] = collect_from (pipeline, name);
      g_free (name);
    }
    out = collect_from (pipeline, "out");

    result = run_to_end (pipeline, 60);
    what = g_strdup_printf ("videotestsrc %s threads=%u show-mode=%d",
        cases[c].format, cases[c].threads, cases[c].mode);
    CHECK (result.eos && result.errors->len == 0, "%s: no EOS: %s", what,
        result.errors->str);
    check_frames (what, rig (), cases[c].mode, in, out, frames);
    g_free (what);

    run_result_clear (&result);
    gst_object_unref (pipeline);
    for (i = 0; i < 3; ++i)
      g_ptr_array_unref (in[i]);
    g_ptr_array_unref (out);
    g_string_free (desc, TRUE);
  }
}

/* A buffer holding a packed frame in the given format with `pad` bytes of
 * padding after each row (filled with 0xEE), plane offsets that follow
 * from it, and a GstVideoMeta that tells the strides. */
static GstBuffer *
padded_buffer (const Packed * p, GstVideoFormat format, guint pad, guint index)
{
  gboolean nv12 = format == GST_VIDEO_FORMAT_NV12;
  guint cw = p->width / 2, ch = p->height / 2;
  gint strides[GST_VIDEO_MAX_PLANES] = { 0 };
  gsize offsets[GST_VIDEO_MAX_PLANES] = { 0 }, size;
  guint n_planes = nv12 ? 2 : 3, row, col;
  GstBuffer *buffer;
  GstMapInfo map;

  strides[0] = (gint) (p->width + pad);
  strides[1] = strides[2] = nv12 ? (gint) (p->width + pad) : (gint) (cw + pad);
  offsets[0] = pad / 2;         /* planes need not start at the buffer */
  offsets[1] = offsets[0] + (gsize) strides[0] * p->height + 3;
  offsets[2] = offsets[1] + (gsize) strides[1] * ch + 5;
  size = (nv12 ? offsets[1] + (gsize) strides[1] * ch :
      offsets[2] + (gsize) strides[2] * ch) + 7;

  buffer = gst_buffer_new_allocate (NULL, size, NULL);
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  memset (map.data, 0xEE, size);
  for (row = 0; row < p->height; ++row)
    memcpy (map.data + offsets[0] + (gsize) row * strides[0],
        packed_plane (p, 0) + (gsize) row * p->width, p->width);
  for (row = 0; row < ch; ++row) {
    const guint8 *u = packed_plane (p, 1) + (gsize) row * cw;
    const guint8 *v = packed_plane (p, 2) + (gsize) row * cw;
    if (nv12) {
      guint8 *uv = map.data + offsets[1] + (gsize) row * strides[1];
      for (col = 0; col < cw; ++col) {
        uv[2 * col] = u[col];
        uv[2 * col + 1] = v[col];
      }
    } else {
      memcpy (map.data + offsets[1] + (gsize) row * strides[1], u, cw);
      memcpy (map.data + offsets[2] + (gsize) row * strides[2], v, cw);
    }
  }
  gst_buffer_unmap (buffer, &map);
  gst_buffer_add_video_meta_full (buffer, GST_VIDEO_FRAME_FLAG_NONE, format,
      p->width, p->height, n_planes, offsets, strides);
  GST_BUFFER_PTS (buffer) = gst_util_uint64_scale (index, GST_SECOND, FPS);
  GST_BUFFER_DURATION (buffer) = gst_util_uint64_scale (1, GST_SECOND, FPS);
  return buffer;
}

static GstElement *
appsrc_pipeline_at (const char *config, const char *properties,
    const char *const formats[3], const char *out_caps, const char *rate);

static GstElement *
appsrc_pipeline (const char *config, const char *properties,
    const char *const formats[3], const char *out_caps)
{
  return appsrc_pipeline_at (config, properties, formats, out_caps, "30/1");
}

/* The same, the cameras' caps at another frame rate ("30000/1001"). */
static GstElement *
appsrc_pipeline_at (const char *config, const char *properties,
    const char *const formats[3], const char *out_caps, const char *rate)
{
  GString *desc = g_string_new (NULL);
  GstElement *pipeline;
  int i;

  g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" %s "
      "! %s%s appsink name=out sync=false ", config, properties,
      out_caps != NULL ? out_caps : "", out_caps != NULL ? " !" : "");
  for (i = 0; i < 3; ++i)
    g_string_append_printf (desc, "appsrc name=src%d format=time "
        "caps=video/x-raw,format=%s,width=%d,height=%d,framerate=%s ! "
        "z.sink_%d ", i, formats[i], CAMERA_W, CAMERA_H, rate, i);
  pipeline = parse (desc->str);
  g_string_free (desc, TRUE);
  return pipeline;
}

static GstAppSrc *
appsrc (GstElement * pipeline, int i)
{
  gchar *name = g_strdup_printf ("src%d", i);
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), name);
  g_free (name);
  return GST_APP_SRC (src);
}

/* Inputs with padded rows and planes at odd offsets, in mixed formats,
 * described by GstVideoMeta; outputs in both formats. */
static void
test_padded (void)
{
  static const struct
  {
    const char *formats[3];
    guint pads[3];
    const char *out_caps;
    guint threads;
  } cases[] = {
    {{"NV12", "I420", "I420"}, {64, 36, 0}, "video/x-raw,format=NV12", 2},
    {{"I420", "NV12", "NV12"}, {2, 0, 100}, "video/x-raw,format=I420", 1},
  };
  const guint frames = 4;
  guint c, k;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    gchar *props = g_strdup_printf ("threads=%u", cases[c].threads);
    GstElement *pipeline =
        appsrc_pipeline (rig (), props, cases[c].formats, cases[c].out_caps);
    GPtrArray *in[3], *out = collect_from (pipeline, "out");
    GstAppSrc *srcs[3];
    RunResult result;
    int i;

    for (i = 0; i < 3; ++i) {
      in[i] = g_ptr_array_new_with_free_func (packed_free);
      srcs[i] = appsrc (pipeline, i);
    }
    for (k = 0; k < frames; ++k)
      for (i = 0; i < 3; ++i) {
        Packed *p = packed_random (CAMERA_W, CAMERA_H, 100 * k + i + 1);
        GstVideoFormat format =
            gst_video_format_from_string (cases[c].formats[i]);
        gst_app_src_push_buffer (srcs[i], padded_buffer (p, format,
                cases[c].pads[i], k));
        g_ptr_array_add (in[i], p);
      }
    for (i = 0; i < 3; ++i) {
      gst_app_src_end_of_stream (srcs[i]);
      gst_object_unref (srcs[i]);
    }

    result = run_to_end (pipeline, 60);
    CHECK (result.eos && result.errors->len == 0, "padded case %u: %s", c,
        result.errors->str);
    check_frames ("padded", rig (), 0, in, out, frames);

    run_result_clear (&result);
    gst_object_unref (pipeline);
    for (i = 0; i < 3; ++i)
      g_ptr_array_unref (in[i]);
    g_ptr_array_unref (out);
    g_free (props);
  }
}

/* show-mode switched while playing: each output frame has the size of the
 * mode at its time and the library's bytes for that mode. */
static void
test_show_mode_switch (void)
{
  static const int modes[] = { 0, 0, 1, 1, 0, 1 };
  static const char *const formats[3] = { "I420", "I420", "I420" };
  GstElement *pipeline = appsrc_pipeline (rig (), "threads=2", formats, NULL);
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstAppSrc *srcs[3];
  guint k;
  int i;

  for (i = 0; i < 3; ++i)
    srcs[i] = appsrc (pipeline, i);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (k = 0; k < G_N_ELEMENTS (modes) && failures == 0; ++k) {
    Packed *cams[3];
    Packed *want, *got = NULL;
    GstSample *sample;
    gchar *where = NULL;
    guint want_w, want_h;

    g_object_set (z, "show-mode", modes[k], NULL);
    for (i = 0; i < 3; ++i) {
      cams[i] = packed_random (CAMERA_W, CAMERA_H, 7 * k + i);
      gst_app_src_push_buffer (srcs[i], padded_buffer (cams[i],
              GST_VIDEO_FORMAT_I420, 0, k));
    }
    sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
        30 * GST_SECOND);
    CHECK (sample != NULL, "frame %u: no output", k);
    if (sample != NULL) {
      GstVideoInfo info;
      gst_video_info_from_caps (&info, gst_sample_get_caps (sample));
      window_size (rig (), modes[k], &want_w, &want_h);
      CHECK ((guint) GST_VIDEO_INFO_WIDTH (&info) == want_w
          && (guint) GST_VIDEO_INFO_HEIGHT (&info) == want_h,
          "frame %u (show-mode %d): caps %dx%d, expected %ux%u", k, modes[k],
          GST_VIDEO_INFO_WIDTH (&info), GST_VIDEO_INFO_HEIGHT (&info), want_w,
          want_h);
      got = packed_from_sample (sample);
      gst_sample_unref (sample);
    }
    want = reference_panorama (rig (), modes[k], cams);
    CHECK (same_frame (got, want, &where), "frame %u (show-mode %d): %s", k,
        modes[k], where);
    g_free (where);
    packed_free (got);
    packed_free (want);
    for (i = 0; i < 3; ++i)
      packed_free (cams[i]);
  }
  {
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg;
    for (i = 0; i < 3; ++i)
      gst_app_src_end_of_stream (srcs[i]);
    msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    CHECK (msg != NULL && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS,
        "no EOS after the switches");
    if (msg != NULL)
      gst_message_unref (msg);
    gst_object_unref (bus);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  for (i = 0; i < 3; ++i)
    gst_object_unref (srcs[i]);
  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (pipeline);
}

/* A packed I420 frame as the library's frame descriptor. */
static ZelvoImage
packed_image (const Packed * p)
{
  ZelvoImage image;
  memset (&image, 0, sizeof image);
  image.format = ZELVO_FORMAT_I420;
  image.planes[0] = packed_plane (p, 0);
  image.planes[1] = packed_plane (p, 1);
  image.planes[2] = packed_plane (p, 2);
  image.strides[0] = (gint32) p->width;
  image.strides[1] = image.strides[2] = (gint32) (p->width / 2);
  return image;
}

/* enhance switched on and off while playing. On, each frame equals the
 * library's enhanced mode fed the same frames (its exposure measured on
 * every frame, at the stream's frame time) and differs from the exact
 * panorama; off, before and after, it is the exact panorama. The side
 * cameras are darker and tinted, as the mode is there to mend. */
static void
test_enhance (void)
{
  static const gboolean schedule[] = { FALSE, TRUE, TRUE, TRUE, FALSE,
    FALSE, TRUE, TRUE
  };
  static const char *const formats[3] = { "NV12", "I420", "I420" };
  GstElement *pipeline = appsrc_pipeline (rig (), "threads=3", formats, NULL);
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstAppSrc *srcs[3];
  CombineParam ctx;
  gboolean ref_on = FALSE, initially = TRUE;
  guint8 rc;
  guint k;
  int i;

  g_object_get (z, "enhance", &initially, NULL);
  CHECK (!initially, "enhance is on by default");
  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, rig ());
  CHECK (rc == ZELVO_OK, "load: %s", Zelvo_ResultText (rc));
  for (i = 0; i < 3; ++i)
    srcs[i] = appsrc (pipeline, i);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);

  for (k = 0; k < G_N_ELEMENTS (schedule) && failures == 0; ++k) {
    gboolean on = schedule[k];
    Packed *cams[3], *want, *exact, *got = NULL;
    GstSample *sample;
    gchar *where = NULL;

    for (i = 0; i < 3; ++i) {
      gsize j, luma = (gsize) CAMERA_W * CAMERA_H;
      cams[i] = packed_random (CAMERA_W, CAMERA_H, 97 * k + (guint) i);
      if (i != 1) {
        for (j = 0; j < luma; ++j)
          cams[i]->data[j] = (guint8) (cams[i]->data[j] * 3 / 4);
        for (j = luma; j < luma + luma / 4; ++j)
          cams[i]->data[j] = (guint8) MIN (255, cams[i]->data[j] + 20);
      }
    }
    g_object_set (z, "enhance", on, NULL);
    for (i = 0; i < 3; ++i)
      gst_app_src_push_buffer (srcs[i], padded_buffer (cams[i],
              gst_video_format_from_string (formats[i]), 8, k));

    /* The library, told the same. */
    if (on != ref_on) {
      ZelvoEnhanceSettings settings;
      memset (&settings, 0, sizeof settings);
      settings.flags = on ? ZELVO_ENHANCE_ALL : 0;
      settings.intervalUs = 1000000 / FPS;
      rc = Zelvo_SetEnhancedMode (&ctx, &settings);
      CHECK (rc == ZELVO_OK, "enhanced mode: %s", Zelvo_ResultText (rc));
      ref_on = on;
    }
    if (on) {
      ZelvoImage l = packed_image (cams[0]), c = packed_image (cams[1]);
      ZelvoImage r = packed_image (cams[2]);
      rc = Zelvo_MeasureExposure (&l, &c, &r, CAMERA_W, CAMERA_H, &ctx);
      CHECK (rc == ZELVO_OK, "measurement: %s", Zelvo_ResultText (rc));
    }
    want = compose_reference (&ctx, 0, cams);
    exact = reference_panorama (rig (), 0, cams);

    sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
        30 * GST_SECOND);
    CHECK (sample != NULL, "frame %u (enhance %d): no output", k, on);
    if (sample != NULL) {
      got = packed_from_sample (sample);
      gst_sample_unref (sample);
    }
    CHECK (same_frame (got, want, &where), "frame %u (enhance %d): %s", k, on,
        where);
    g_free (where);
    where = NULL;
    CHECK (same_frame (want, exact, &where) == !on,
        "frame %u (enhance %d): the enhanced frame is %s the exact one", k,
        on, on ? "the same as" : "not");
    g_free (where);
    packed_free (got);
    packed_free (want);
    packed_free (exact);
    for (i = 0; i < 3; ++i)
      packed_free (cams[i]);
  }
  if (failures == 0) {
    ZelvoCorrections c;
    rc = Zelvo_GetCorrections (&ctx, &c);
    CHECK (rc == ZELVO_OK && c.measurements == 5 && c.left.gain > 1.1f
        && c.right.gain > 1.1f, "the darker sides were not measured as such: "
        "%u measurements, gains %.3f %.3f", c.measurements, c.left.gain,
        c.right.gain);
  }

  Zelvo_ReleaseRC (&ctx);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  for (i = 0; i < 3; ++i)
    gst_object_unref (srcs[i]);
  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (pipeline);
}

/* time-constant and frame-interval reach the library as the zelvo tool
 * passes them: seconds rounded to whole microseconds, the frame interval
 * by default the negotiated rate's frame time. Each frame equals the
 * library's enhanced mode with those settings; settings that differ give
 * other frames. */
static void
test_enhance_settings (void)
{
  static const struct
  {
    const char *properties;
    const char *rate;
    guint32 time_constant_us;
    guint32 interval_us;
  } cases[] = {
    {"", "30/1", 250000, 33333},
    {"time-constant=0.05 frame-interval=0.2", "30/1", 50000, 200000},
    {"time-constant=0.1", "10/1", 100000, 100000},
    {"", "30000/1001", 250000, 33367},
  };
  static const char *const formats[3] = { "I420", "I420", "NV12" };
  const guint frames = 5;
  Packed *first[5] = { NULL, NULL, NULL, NULL, NULL };
  gboolean differs = FALSE;
  guint c, k;

  for (c = 0; c < G_N_ELEMENTS (cases) && failures == 0; ++c) {
    gchar *props = g_strdup_printf ("threads=2 enhance=true %s",
        cases[c].properties);
    GstElement *pipeline = appsrc_pipeline_at (rig (), props, formats, NULL,
        cases[c].rate);
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
    ZelvoEnhanceSettings settings = { ZELVO_ENHANCE_ALL,
      cases[c].time_constant_us, cases[c].interval_us
    };
    GstAppSrc *srcs[3];
    CombineParam ctx;
    guint64 rate_n = 30, rate_d = 1;
    guint8 rc;
    int i;

    sscanf (cases[c].rate, "%" G_GUINT64_FORMAT "/%" G_GUINT64_FORMAT,
        &rate_n, &rate_d);
    memset (&ctx, 0, sizeof ctx);
    rc = Zelvo_InitCombineParam (&ctx, rig ());
    if (rc == ZELVO_OK)
      rc = Zelvo_SetEnhancedMode (&ctx, &settings);
    CHECK (rc == ZELVO_OK, "reference: %s", Zelvo_ResultText (rc));
    for (i = 0; i < 3; ++i)
      srcs[i] = appsrc (pipeline, i);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    for (k = 0; k < frames && failures == 0; ++k) {
      Packed *cams[3], *want, *got = NULL;
      ZelvoImage images[3];
      GstBuffer *buffer;
      GstSample *sample;
      gchar *where = NULL;

      /* The side cameras darken from frame to frame: the corrections
       * follow at the pace the settings give. */
      for (i = 0; i < 3; ++i) {
        gsize j, luma = (gsize) CAMERA_W * CAMERA_H;
        cams[i] = packed_random (CAMERA_W, CAMERA_H, 13 * k + (guint) i);
        if (i != 1)
          for (j = 0; j < luma; ++j)
            cams[i]->data[j] = (guint8) (cams[i]->data[j] * (8 - k) / 8);
        images[i] = packed_image (cams[i]);
        buffer = padded_buffer (cams[i],
            gst_video_format_from_string (formats[i]), 6, k);
        GST_BUFFER_PTS (buffer) = gst_util_uint64_scale (k * GST_SECOND,
            rate_d, rate_n);
        GST_BUFFER_DURATION (buffer) = gst_util_uint64_scale (GST_SECOND,
            rate_d, rate_n);
        gst_app_src_push_buffer (srcs[i], buffer);
      }
      rc = Zelvo_MeasureExposure (&images[0], &images[1], &images[2],
          CAMERA_W, CAMERA_H, &ctx);
      CHECK (rc == ZELVO_OK, "measurement: %s", Zelvo_ResultText (rc));
      want = compose_reference (&ctx, 0, cams);
      sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
          30 * GST_SECOND);
      CHECK (sample != NULL, "'%s' at %s, frame %u: no output",
          cases[c].properties, cases[c].rate, k);
      if (sample != NULL) {
        got = packed_from_sample (sample);
        gst_sample_unref (sample);
      }
      CHECK (same_frame (got, want, &where), "'%s' at %s, frame %u: %s",
          cases[c].properties, cases[c].rate, k, where);
      g_free (where);
      where = NULL;
      if (c == 0) {
        first[k] = want;
        want = NULL;
      } else if (c < 3 && !same_frame (want, first[k], &where)) {
        differs = TRUE;
      }
      g_free (where);
      packed_free (want);
      packed_free (got);
      for (i = 0; i < 3; ++i)
        packed_free (cams[i]);
    }
    Zelvo_ReleaseRC (&ctx);
    gst_element_set_state (pipeline, GST_STATE_NULL);
    for (i = 0; i < 3; ++i)
      gst_object_unref (srcs[i]);
    gst_object_unref (sink);
    gst_object_unref (pipeline);
    g_free (props);
  }
  CHECK (differs || failures > 0, "other settings gave the same frames");
  for (k = 0; k < frames; ++k)
    packed_free (first[k]);
}

/* The last chroma column and row of an odd-sized frame, which GStreamer
 * has and the library does not write, repeat their neighbours. */
static gboolean
odd_edges_repeat (GstSample * sample)
{
  GstVideoInfo info;
  GstVideoFrame frame;
  gboolean ok = TRUE;
  guint plane, row;

  gst_video_info_from_caps (&info, gst_sample_get_caps (sample));
  if (!gst_video_frame_map (&frame, &info, gst_sample_get_buffer (sample),
          GST_MAP_READ))
    return FALSE;
  for (plane = 1; plane < GST_VIDEO_FRAME_N_PLANES (&frame); ++plane) {
    const guint8 *data = GST_VIDEO_FRAME_PLANE_DATA (&frame, plane);
    gint stride = GST_VIDEO_FRAME_PLANE_STRIDE (&frame, plane);
    guint sample_bytes = GST_VIDEO_FRAME_N_PLANES (&frame) == 2 ? 2 : 1;
    guint cw = (GST_VIDEO_FRAME_WIDTH (&frame) + 1) / 2;
    guint ch = (GST_VIDEO_FRAME_HEIGHT (&frame) + 1) / 2;
    for (row = 0; row < ch; ++row) {
      const guint8 *r = data + (gsize) row * stride;
      if (memcmp (r + (cw - 1) * sample_bytes, r + (cw - 2) * sample_bytes,
              sample_bytes) != 0)
        ok = FALSE;
    }
    if (memcmp (data + (gsize) (ch - 1) * stride,
            data + (gsize) (ch - 2) * stride, cw * sample_bytes) != 0)
      ok = FALSE;
  }
  gst_video_frame_unmap (&frame);
  return ok;
}

/* A cropped rectangle of odd width and height at odd offsets, as a crop
 * update may store: the library's bytes in both output formats, and every
 * byte of GStreamer's rounded-up chroma defined. */
static void
test_odd_window (void)
{
  static const char *const formats[3] = { "I420", "I420", "NV12" };
  static const char *const outputs[2] = { "video/x-raw,format=I420",
    "video/x-raw,format=NV12"
  };
  gchar *odd = scratch_path ("zelvostitch-odd.cfg");
  gchar *contents = NULL;
  gsize length = 0;
  CombineParam ctx;
  guint8 rc;
  guint o, k, w, h;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, rig ());
  CHECK (rc == ZELVO_OK, "load: %s", Zelvo_ResultText (rc));
  CHECK (g_file_get_contents (rig (), &contents, &length, NULL)
      && g_file_set_contents (odd, contents, (gssize) length, NULL),
      "cannot copy the rig");
  g_free (contents);
  /* Two columns and rows in from every side, then one more at the end:
   * odd sizes and an odd first row. */
  rc = Zelvo_UpdateConfigFile ((guint16) (ctx.cropStartX + 1),
      (guint16) (ctx.cropEndX - 2), (guint16) (ctx.cropStartY + 1),
      (guint16) (ctx.cropEndY - 2), odd);
  CHECK (rc == ZELVO_OK, "crop update: %s", Zelvo_ResultText (rc));
  Zelvo_ReleaseRC (&ctx);
  window_size (odd, 1, &w, &h);
  CHECK (w % 2 == 1 && h % 2 == 1, "window %ux%u is not odd", w, h);

  for (o = 0; o < G_N_ELEMENTS (outputs) && failures == 0; ++o) {
    GstElement *pipeline = appsrc_pipeline (odd, "show-mode=cropped threads=3",
        formats, outputs[o]);
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
    GstAppSrc *srcs[3];
    int i;

    for (i = 0; i < 3; ++i)
      srcs[i] = appsrc (pipeline, i);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    for (k = 0; k < 3 && failures == 0; ++k) {
      Packed *cams[3], *want, *got = NULL;
      GstSample *sample;
      gchar *where = NULL;

      for (i = 0; i < 3; ++i) {
        cams[i] = packed_random (CAMERA_W, CAMERA_H, 31 * k + i + o);
        gst_app_src_push_buffer (srcs[i], padded_buffer (cams[i],
                gst_video_format_from_string (formats[i]), 4, k));
      }
      sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
          30 * GST_SECOND);
      CHECK (sample != NULL, "%s frame %u: no output", outputs[o], k);
      if (sample != NULL) {
        got = packed_from_sample (sample);
        CHECK (odd_edges_repeat (sample), "%s frame %u: the last chroma "
            "column or row does not repeat its neighbour", outputs[o], k);
        gst_sample_unref (sample);
      }
      want = reference_panorama (odd, 1, cams);
      CHECK (same_frame (got, want, &where), "%s frame %u: %s", outputs[o], k,
          where);
      g_free (where);
      packed_free (got);
      packed_free (want);
      for (i = 0; i < 3; ++i)
        packed_free (cams[i]);
    }
    gst_element_set_state (pipeline, GST_STATE_NULL);
    for (i = 0; i < 3; ++i)
      gst_object_unref (srcs[i]);
    gst_object_unref (sink);
    gst_object_unref (pipeline);
  }
  g_unlink (odd);
  g_free (odd);
}

/* A few hundred frames with show-mode and enhance switches and several
 * threads: run under the leaks tracer (plain build) or LeakSanitizer
 * (sanitizer build). */
static void
test_soak (void)
{
  static const char *const formats[3] = { "I420", "NV12", "I420" };
  const guint frames = 300;
  GstElement *pipeline = appsrc_pipeline (rig (), "threads=4", formats, NULL);
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  Packed *cams[3];
  GstAppSrc *srcs[3];
  guint k, received = 0;
  int i;

  for (i = 0; i < 3; ++i) {
    srcs[i] = appsrc (pipeline, i);
    cams[i] = packed_random (CAMERA_W, CAMERA_H, (guint32) i);
  }
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (k = 0; k < frames; ++k) {
    GstSample *sample;
    if (k % 50 == 0)
      g_object_set (z, "show-mode", (k / 50) % 2, NULL);
    if (k % 75 == 0)
      g_object_set (z, "enhance", (k / 75) % 2 == 1, NULL);
    for (i = 0; i < 3; ++i)
      gst_app_src_push_buffer (srcs[i], padded_buffer (cams[i],
              gst_video_format_from_string (formats[i]), 16 * (guint) i, k));
    sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
        30 * GST_SECOND);
    if (sample == NULL)
      break;
    ++received;
    gst_sample_unref (sample);
  }
  CHECK (received == frames, "%u of %u frames came out", received, frames);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  for (i = 0; i < 3; ++i) {
    gst_object_unref (srcs[i]);
    packed_free (cams[i]);
  }
  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (pipeline);
}

/* ---- cases: errors ----------------------------------------------------- */

static gchar *
damaged_config (void)
{
  gchar *path = scratch_path ("zelvostitch-damaged.cfg");
  gchar *contents = NULL;
  gsize length = 0;

  if (!g_file_get_contents (rig (), &contents, &length, NULL)
      || length < 4000
      || !g_file_set_contents (path, contents, 4000, NULL)) {
    fprintf (stderr, "cannot write %s\n", path);
    exit (1);
  }
  g_free (contents);
  return path;
}

/* A config file's bytes, at least its 24-byte header; the run ends where
 * it cannot be read. */
static gchar *
read_config (const char *config, gsize * length)
{
  gchar *contents = NULL;

  if (!g_file_get_contents (config, &contents, length, NULL) || *length < 24) {
    fprintf (stderr, "cannot read %s\n", config);
    exit (1);
  }
  return contents;
}

/* Writes the changed bytes of a config to the scratch file `name` and frees
 * them; returns its path. */
static gchar *
written_copy (const char *name, gchar * contents, gsize length)
{
  gchar *path = scratch_path (name);

  if (!g_file_set_contents (path, contents, (gssize) length, NULL)) {
    fprintf (stderr, "cannot write %s\n", path);
    exit (1);
  }
  g_free (contents);
  return path;
}

/* A copy of the test rig whose header field `field` (0 mapWidth ... 6
 * fullStartX ... 11 cropEndY, each two bytes, little-endian) is `value`. */
static gchar *
patched_config (const char *name, guint field, guint16 value)
{
  gsize length = 0;
  gchar *contents = read_config (rig (), &length);

  contents[2 * field] = (gchar) (value & 0xFF);
  contents[2 * field + 1] = (gchar) (value >> 8);
  return written_copy (name, contents, length);
}

/* Each case ends the pipeline with an error message that says what is
 * wrong, and nothing hangs or crashes. */
static void
test_errors (void)
{
  gchar *damaged = damaged_config ();
  /* Windows the library reports a size for (16-bit differences) but
   * composes nothing in. */
  gchar *inverted = patched_config ("zelvostitch-inverted.cfg", 6, 65535);
  gchar *wide = patched_config ("zelvostitch-wide.cfg", 9, 65534);
  const struct
  {
    const char *name;
    const char *config;         /* NULL: no config-location */
    const char *pads;           /* which sink pads get a source */
    int wrong_width_pad;        /* this pad's source is 2 columns too wide */
    gchar *expected;
    gboolean cropped;           /* show-mode=cropped */
  } cases[] = {
    {"missing config", "/nonexistent/zelvo/rig.cfg", "012", -1,
        g_strdup_printf ("\"/nonexistent/zelvo/rig.cfg\": %s",
            Zelvo_ResultText (ZELVO_ERR_FILE))},
    {"damaged config", damaged, "012", -1,
        g_strdup (Zelvo_ResultText (ZELVO_ERR_LOAD))},
    {"no config", NULL, "012", -1, g_strdup ("set the config-location")},
    {"wrong input size", rig (), "012", 1,
        g_strdup_printf ("sink_1 (centre camera) gets %dx%d frames, but the "
            "config file \"%s\" describes %dx%d cameras", CAMERA_W + 2,
            CAMERA_H, rig (), CAMERA_W, CAMERA_H)},
    {"two inputs", rig (), "02", -1,
        g_strdup ("only 2 are linked; not linked: sink_1 (centre)")},
    {"no inputs", rig (), "", -1,
        g_strdup ("only 0 are linked; not linked: sink_0 (left), sink_1 "
            "(centre), sink_2 (right)")},
    {"four inputs", rig (), "0123", -1, g_strdup ("sink_3 is one too many")},
    {"inverted full window", inverted, "012", -1,
        g_strdup_printf ("The full-mode window of the config file \"%s\", "
            "columns 65535 to", inverted)},
    {"cropped window past the panorama", wide, "012", -1,
        g_strdup ("is empty or inverted or does not lie inside"), TRUE},
  };
  guint c;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    GString *desc = g_string_new ("zelvostitch name=z ");
    const char *p;
    GstElement *pipeline;
    RunResult result;

    if (cases[c].config != NULL)
      g_string_append_printf (desc, "config-location=\"%s\" ",
          cases[c].config);
    if (cases[c].cropped)
      g_string_append (desc, "show-mode=cropped ");
    g_string_append (desc, "! fakesink ");
    for (p = cases[c].pads; *p != '\0'; ++p) {
      int pad = *p - '0';
      g_string_append_printf (desc, "videotestsrc num-buffers=30 ! "
          "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
          "z.sink_%d ", CAMERA_W + (pad == cases[c].wrong_width_pad ? 2 : 0),
          CAMERA_H, FPS, pad);
    }
    pipeline = parse (desc->str);
    result = run_to_end (pipeline, 30);
    CHECK (!result.timed_out, "%s: the pipeline did not end", cases[c].name);
    CHECK (!result.eos, "%s: the pipeline ran to its end", cases[c].name);
    CHECK (strstr (result.errors->str, cases[c].expected) != NULL,
        "%s: the errors\n%s do not say \"%s\"", cases[c].name,
        result.errors->str, cases[c].expected);
    run_result_clear (&result);
    gst_object_unref (pipeline);
    g_string_free (desc, TRUE);
    g_free (cases[c].expected);
  }
  g_unlink (damaged);
  g_free (damaged);
  g_unlink (inverted);
  g_free (inverted);
  g_unlink (wide);
  g_free (wide);
}

/* A GstVideoMeta whose stride claims more than the buffer holds: the
 * element refuses the frame with an error instead of reading past the
 * buffer's end. */
static void
test_plane_extents (void)
{
  static const struct
  {
    const char *format;
    guint plane;
    gint stride;
  } cases[] = {
    {"I420", 0, 2 * CAMERA_W},
    {"I420", 2, CAMERA_W},
    {"NV12", 1, 2 * CAMERA_W},
  };
  guint c;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    const char *formats[3] = { "I420", cases[c].format, "I420" };
    GstElement *pipeline = appsrc_pipeline (rig (), "threads=1", formats, NULL);
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg;
    GstAppSrc *srcs[3];
    gchar *expected;
    int i;

    for (i = 0; i < 3; ++i)
      srcs[i] = appsrc (pipeline, i);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    for (i = 0; i < 3; ++i) {
      Packed *p = packed_random (CAMERA_W, CAMERA_H, (guint32) (c + i));
      GstBuffer *buffer = padded_buffer (p,
          gst_video_format_from_string (formats[i]), 0, 0);
      if (i == 1)
        gst_buffer_get_video_meta (buffer)->stride[cases[c].plane] =
            cases[c].stride;
      gst_app_src_push_buffer (srcs[i], buffer);
      gst_app_src_end_of_stream (srcs[i]);
      packed_free (p);
    }
    msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    expected = g_strdup_printf ("sink_1 (centre camera) gets a frame whose "
        "plane %u (%u rows %d bytes apart) reaches past", cases[c].plane,
        cases[c].plane == 0 ? CAMERA_H : CAMERA_H / 2, cases[c].stride);
    CHECK (msg != NULL && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR,
        "%s plane %u stride %d: no error", cases[c].format, cases[c].plane,
        cases[c].stride);
    if (msg != NULL && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      CHECK (strstr (error->message, expected) != NULL,
          "the error says \"%s\", not \"%s\"", error->message, expected);
      g_clear_error (&error);
    }
    if (msg != NULL)
      gst_message_unref (msg);
    g_free (expected);
    gst_element_set_state (pipeline, GST_STATE_NULL);
    for (i = 0; i < 3; ++i)
      gst_object_unref (srcs[i]);
    gst_object_unref (bus);
    gst_object_unref (pipeline);
  }
}

/* A fourth pad requested while streaming is refused, with an error message
 * on the bus that names it. */
static void
test_extra_pad_while_playing (void)
{
  GString *desc = g_string_new (NULL);
  GstElement *pipeline, *z;
  GstBus *bus;
  GstMessage *msg;
  GstPad *pad;
  int i;

  g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
      "! fakesink ", rig ());
  for (i = 0; i < 3; ++i)
    g_string_append_printf (desc, "videotestsrc is-live=true ! "
        "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
        "z.sink_%d ", CAMERA_W, CAMERA_H, FPS, i);
  pipeline = parse (desc->str);
  z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  CHECK (gst_element_get_state (pipeline, NULL, NULL, 30 * GST_SECOND)
      == GST_STATE_CHANGE_SUCCESS, "the pipeline does not play");

  pad = gst_element_request_pad_simple (z, "sink_%u");
  CHECK (pad == NULL, "a fourth pad was given");
  if (pad != NULL)
    gst_object_unref (pad);
  bus = gst_element_get_bus (pipeline);
  msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
  CHECK (msg != NULL, "no error message for the fourth pad");
  if (msg != NULL) {
    GError *error = NULL;
    gst_message_parse_error (msg, &error, NULL);
    CHECK (strstr (error->message, "sink_3 is one too many") != NULL,
        "the error says \"%s\"", error->message);
    g_clear_error (&error);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (z);
  gst_object_unref (pipeline);
  g_string_free (desc, TRUE);
}

/* ---- cases: plugins, ended cameras, background, reloading -------------- */

/* The tests see only the plugins they use (ZELVO_TEST_PLUGINS), whatever
 * else the machine has installed. */
static void
test_plugins (void)
{
  const char *allowed = g_getenv ("ZELVO_TEST_PLUGINS");
  gchar **names = g_strsplit (allowed != NULL ? allowed : "", ",", -1);
  GList *plugins = gst_registry_get_plugin_list (gst_registry_get ()), *l;

  CHECK (allowed != NULL, "ZELVO_TEST_PLUGINS is not set");
  for (l = plugins; l != NULL; l = l->next) {
    GstPlugin *plugin = l->data;
    const gchar *file = gst_plugin_get_filename (plugin);
    /* (Plugins built into the core have no file.) */
    CHECK (file == NULL || g_strv_contains ((const gchar * const *) names,
            gst_plugin_get_name (plugin)), "the tests' registry holds the "
        "machine's plugin %s (%s)", gst_plugin_get_name (plugin), file);
  }
  gst_plugin_list_free (plugins);
  g_strfreev (names);
}

/* The library's panorama, with the background the element is asked for. */
static Packed *
reference_background (const char *config, int mode, Packed * const cameras[3],
    gboolean black)
{
  CombineParam ctx;
  Packed *out = NULL;
  guint8 rc;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, config);
  if (rc == ZELVO_OK && black)
    rc = Zelvo_SetBackground (&ctx, 16, 128, 128);
  if (rc == ZELVO_OK)
    out = compose_reference (&ctx, mode, cameras);
  else
    fprintf (stderr, "reference: %s\n", Zelvo_ResultText (rc));
  Zelvo_ReleaseRC (&ctx);
  return out;
}

/* A camera frame of video black, what the element composes for a camera
 * without a frame. */
static Packed *
packed_black (guint width, guint height)
{
  Packed *p = packed_new (width, height);
  gsize luma = (gsize) width * height;
  memset (p->data, 16, luma);
  memset (p->data + luma, 128, packed_size (width, height) - luma);
  return p;
}

/* The left camera ends after 3 frames, the others after 6. By default the
 * panorama ends with it; ended-camera=black goes on with its part black;
 * a pad with repeat-after-eos keeps composing its last frame. */
static void
test_ended_camera (void)
{
  static const struct
  {
    const char *properties;
    gboolean repeat;            /* sink_0's repeat-after-eos */
    guint frames;               /* frames out */
  } cases[] = {
    {"", FALSE, 3},
    {"ended-camera=black", FALSE, 6},
    {"ended-camera=black", TRUE, 6},
    {"ended-camera=end", TRUE, 6},
  };
  static const char *const formats[3] = { "I420", "NV12", "I420" };
  const guint lengths[3] = { 3, 6, 6 };
  guint c, k;

  for (c = 0; c < G_N_ELEMENTS (cases) && failures == 0; ++c) {
    gchar *props = g_strdup_printf ("threads=2 %s", cases[c].properties);
    GstElement *pipeline = appsrc_pipeline (rig (), props, formats, NULL);
    GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
    GstPad *left = gst_element_get_static_pad (z, "sink_0");
    GPtrArray *out = collect_from (pipeline, "out"), *in[3];
    Packed *black = packed_black (CAMERA_W, CAMERA_H);
    GstAppSrc *srcs[3];
    RunResult result;
    int i;

    g_object_set (left, "repeat-after-eos", cases[c].repeat, NULL);
    for (i = 0; i < 3; ++i) {
      srcs[i] = appsrc (pipeline, i);
      in[i] = g_ptr_array_new_with_free_func (packed_free);
      for (k = 0; k < lengths[i]; ++k) {
        Packed *p = packed_random (CAMERA_W, CAMERA_H, 10 * k + (guint) i);
        gst_app_src_push_buffer (srcs[i], padded_buffer (p,
                gst_video_format_from_string (formats[i]), 4, k));
        g_ptr_array_add (in[i], p);
      }
      gst_app_src_end_of_stream (srcs[i]);
      gst_object_unref (srcs[i]);
    }
    result = run_to_end (pipeline, 60);
    CHECK (result.eos && result.errors->len == 0, "'%s' repeat %d: %s",
        cases[c].properties, cases[c].repeat, result.errors->str);
    CHECK (out->len == cases[c].frames, "'%s' repeat %d: %u frames, "
        "expected %u", cases[c].properties, cases[c].repeat, out->len,
        cases[c].frames);
    for (k = 0; k < out->len && k < cases[c].frames; ++k) {
      Packed *cams[3], *want;
      gchar *where = NULL;
      cams[0] = k < lengths[0] ? g_ptr_array_index (in[0], k) :
          cases[c].repeat ? g_ptr_array_index (in[0], lengths[0] - 1) : black;
      cams[1] = g_ptr_array_index (in[1], k);
      cams[2] = g_ptr_array_index (in[2], k);
      want = reference_panorama (rig (), 0, cams);
      CHECK (same_frame (g_ptr_array_index (out, k), want, &where),
          "'%s' repeat %d: frame %u: %s", cases[c].properties,
          cases[c].repeat, k, where);
      g_free (where);
      packed_free (want);
    }
    run_result_clear (&result);
    for (i = 0; i < 3; ++i)
      g_ptr_array_unref (in[i]);
    g_ptr_array_unref (out);
    packed_free (black);
    gst_object_unref (left);
    gst_object_unref (z);
    gst_object_unref (pipeline);
    g_free (props);
  }
}

/* background=black gives the library's bytes with video black where no
 * camera reaches; the default and exact, the exact bytes; it may change
 * while playing. */
static void
test_background (void)
{
  static const char *const schedule[] = { NULL, "black", "black", "exact",
    "black"
  };
  static const char *const formats[3] = { "I420", "I420", "NV12" };
  GstElement *pipeline = appsrc_pipeline (rig (), "threads=3", formats, NULL);
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstAppSrc *srcs[3];
  guint k;
  int i;

  for (i = 0; i < 3; ++i)
    srcs[i] = appsrc (pipeline, i);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (k = 0; k < G_N_ELEMENTS (schedule) && failures == 0; ++k) {
    gboolean black = schedule[k] != NULL && strcmp (schedule[k], "black") == 0;
    Packed *cams[3], *want, *exact, *got = NULL;
    GstSample *sample;
    gchar *where = NULL;

    if (schedule[k] != NULL)
      gst_util_set_object_arg (G_OBJECT (z), "background", schedule[k]);
    for (i = 0; i < 3; ++i) {
      cams[i] = packed_random (CAMERA_W, CAMERA_H, 5 * k + (guint) i);
      gst_app_src_push_buffer (srcs[i], padded_buffer (cams[i],
              gst_video_format_from_string (formats[i]), 2, k));
    }
    sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink),
        30 * GST_SECOND);
    CHECK (sample != NULL, "frame %u: no output", k);
    if (sample != NULL) {
      got = packed_from_sample (sample);
      gst_sample_unref (sample);
    }
    want = reference_background (rig (), 0, cams, black);
    exact = reference_panorama (rig (), 0, cams);
    CHECK (same_frame (got, want, &where), "frame %u (background %s): %s", k,
        black ? "black" : "exact", where);
    g_free (where);
    where = NULL;
    /* The rig leaves pixels uncovered, so the two differ. */
    CHECK (same_frame (want, exact, &where) == !black,
        "frame %u: the black background is %s the exact one", k,
        black ? "the same as" : "not");
    g_free (where);
    packed_free (got);
    packed_free (want);
    packed_free (exact);
    for (i = 0; i < 3; ++i)
      packed_free (cams[i]);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  for (i = 0; i < 3; ++i)
    gst_object_unref (srcs[i]);
  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (pipeline);
}

/* Frames reaching an appsink, with their timestamps, for a test thread
 * that waits for them. */
typedef struct
{
  GMutex lock;
  GCond cond;
  GPtrArray *frames;            /* Packed */
  GArray *pts;                  /* GstClockTime */
} Collected;

static GstFlowReturn
collect_timed (GstAppSink * sink, gpointer user_data)
{
  Collected *c = user_data;
  GstSample *sample = gst_app_sink_pull_sample (sink);
  GstClockTime pts;
  Packed *p;

  if (sample == NULL)
    return GST_FLOW_ERROR;
  p = packed_from_sample (sample);
  pts = GST_BUFFER_PTS (gst_sample_get_buffer (sample));
  gst_sample_unref (sample);
  g_mutex_lock (&c->lock);
  g_ptr_array_add (c->frames, p);
  g_array_append_val (c->pts, pts);
  g_cond_broadcast (&c->cond);
  g_mutex_unlock (&c->lock);
  return GST_FLOW_OK;
}

/* Waits until `n` frames have come (FALSE after `seconds` without). */
static gboolean
wait_frames (Collected * c, guint n, guint seconds)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) seconds * G_TIME_SPAN_SECOND;
  gboolean ok = TRUE;

  g_mutex_lock (&c->lock);
  while (c->frames->len < n && ok)
    ok = g_cond_wait_until (&c->cond, &c->lock, deadline);
  ok = c->frames->len >= n;
  g_mutex_unlock (&c->lock);
  return ok;
}

static guint
frames_so_far (Collected * c)
{
  guint n;
  g_mutex_lock (&c->lock);
  n = c->frames->len;
  g_mutex_unlock (&c->lock);
  return n;
}

/* The next warning or error on the bus says `text`. */
static void
expect_warning (GstBus * bus, const char *what, const char *text)
{
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
      GST_MESSAGE_WARNING | GST_MESSAGE_ERROR);
  GError *error = NULL;

  CHECK (msg != NULL && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING,
      "%s: no warning", what);
  if (msg == NULL)
    return;
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING)
    gst_message_parse_warning (msg, &error, NULL);
  else
    gst_message_parse_error (msg, &error, NULL);
  CHECK (strstr (error->message, text) != NULL, "%s: the message says "
      "\"%s\", not \"%s\"", what, error->message, text);
  g_clear_error (&error);
  gst_message_unref (msg);
}

/* The first frame of a videotestsrc pattern that does not move. */
static Packed *
still_pattern (const char *pattern)
{
  gchar *desc = g_strdup_printf ("videotestsrc pattern=%s num-buffers=2 ! "
      "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
      "appsink name=out sync=false", pattern, CAMERA_W, CAMERA_H, FPS);
  GstElement *pipeline = parse (desc);
  GPtrArray *frames = collect_from (pipeline, "out");
  RunResult result = run_to_end (pipeline, 30);
  Packed *first = NULL;
  gchar *where = NULL;

  if (frames->len == 2
      && same_frame (g_ptr_array_index (frames, 0),
          g_ptr_array_index (frames, 1), &where))
    first = g_ptr_array_steal_index (frames, 0);
  else
    fprintf (stderr, "pattern %s does not stand still (%u frames): %s\n",
        pattern, frames->len, where != NULL ? where : "");
  g_free (where);
  run_result_clear (&result);
  g_ptr_array_unref (frames);
  gst_object_unref (pipeline);
  g_free (desc);
  return first;
}

/* A copy of a config file whose table leaves an 8 x 8 block of the left
 * camera's part uncovered: the same windows, another panorama. */
static gchar *
uncovered_copy (const char *config, const char *name)
{
  gsize length = 0, row, col;
  gchar *contents = read_config (config, &length);
  guint width, full_start;

  width = (guint8) contents[0] | (guint) (guint8) contents[1] << 8;
  full_start = (guint8) contents[12] | (guint) (guint8) contents[13] << 8;
  for (row = 100; row < 108; ++row)
    for (col = full_start + 16; col < full_start + 24; ++col) {
      /* Entries of 10 bytes after the 24-byte header; valid is the last
       * field. */
      gsize at = 24 + 10 * (row * width + col) + 8;
      CHECK (at + 2 <= length && contents[at] == 1, "entry (%" G_GSIZE_FORMAT
          ", %" G_GSIZE_FORMAT ") of %s is not valid", col, row, config);
      if (at + 2 <= length)
        contents[at] = contents[at + 1] = 0;
    }
  return written_copy (name, contents, length);
}

/* New rigs set while a live pipeline plays: a file that does not load,
 * and one for another camera size, are warnings and the running rig goes
 * on; a good one takes over between two frames, with a window of another
 * size (the output caps follow) or of the same size. Every frame is one
 * rig's panorama (with the background set before, on all), each rig's
 * until the next one's, and the timestamps run on one frame period apart:
 * no frame is dropped. */
static void
test_reload (void)
{
  static const char *const patterns[3] = { "circular", "checkers-8", "colors" };
  gchar *damaged = damaged_config ();
  gchar *other_size = scratch_path ("zelvostitch-640.cfg");
  gchar *recalibrated = scratch_path ("zelvostitch-recalibrated.cfg");
  const GstClockTime period = gst_util_uint64_scale (1, GST_SECOND, FPS);
  GString *desc = g_string_new (NULL);
  GstElement *pipeline, *z, *sink;
  GstAppSinkCallbacks callbacks = { NULL, NULL, collect_timed };
  Collected got;
  gchar *mended;
  Packed *cams[3], *panos[3];
  guint sizes[3][2];
  GstBus *bus;
  gchar *where = NULL;
  guint k, stage = 0, set_at[3] = { 0, 0, 0 }, first_at[3] = { 0, 0, 0 };
  int i;

  CHECK (make_rig (other_size, 2 * CAMERA_W, 2 * CAMERA_H) == ZELVO_OK
      && make_rig_shifted (recalibrated, CAMERA_W, CAMERA_H, 6) == ZELVO_OK,
      "cannot make the rigs");
  mended = uncovered_copy (recalibrated, "zelvostitch-mended.cfg");
  for (i = 0; i < 3; ++i)
    cams[i] = still_pattern (patterns[i]);
  if (cams[0] == NULL || cams[1] == NULL || cams[2] == NULL) {
    CHECK (FALSE, "no still camera frames");
    return;
  }
  /* The rigs in the order they are set. */
  {
    const char *const configs[3] = { rig (), recalibrated, mended };
    for (i = 0; i < 3; ++i) {
      panos[i] = reference_background (configs[i], 0, cams, TRUE);
      window_size (configs[i], 0, &sizes[i][0], &sizes[i][1]);
    }
  }
  CHECK (sizes[0][0] != sizes[1][0] && sizes[1][0] == sizes[2][0]
      && sizes[1][1] == sizes[2][1], "the windows are %ux%u, %ux%u, %ux%u",
      sizes[0][0], sizes[0][1], sizes[1][0], sizes[1][1], sizes[2][0],
      sizes[2][1]);
  for (i = 1; i < 3; ++i) {
    CHECK (!same_frame (panos[i - 1], panos[i], &where), "rigs %d and %d "
        "compose the same panorama", i - 1, i);
    g_free (where);
    where = NULL;
  }

  g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
      "threads=2 background=black ! appsink name=out sync=false ", rig ());
  for (i = 0; i < 3; ++i)
    g_string_append_printf (desc, "videotestsrc is-live=true pattern=%s ! "
        "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
        "z.sink_%d ", patterns[i], CAMERA_W, CAMERA_H, FPS, i);
  pipeline = parse (desc->str);
  z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  bus = gst_element_get_bus (pipeline);
  g_mutex_init (&got.lock);
  g_cond_init (&got.cond);
  got.frames = g_ptr_array_new_with_free_func (packed_free);
  got.pts = g_array_new (FALSE, FALSE, sizeof (GstClockTime));
  gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, &got, NULL);

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  CHECK (wait_frames (&got, 5, 30), "no frames from the live pipeline");

  g_object_set (z, "config-location", damaged, NULL);
  expect_warning (bus, "damaged file", "Cannot load the config file");
  g_object_set (z, "config-location", other_size, NULL);
  expect_warning (bus, "other camera size", "describes 640x480 cameras, but "
      "the inputs are 320x240; the rig loaded before goes on");
  CHECK (wait_frames (&got, frames_so_far (&got) + 3, 30), "no frames after "
      "the warnings");
  set_at[1] = frames_so_far (&got);
  g_object_set (z, "config-location", recalibrated, NULL);
  CHECK (wait_frames (&got, set_at[1] + 20, 30), "no frames after the "
      "reload");
  set_at[2] = frames_so_far (&got);
  g_object_set (z, "config-location", mended, NULL);
  CHECK (wait_frames (&got, set_at[2] + 20, 30), "no frames after the "
      "second reload");
  gst_element_set_state (pipeline, GST_STATE_NULL);

  for (k = 0; k < got.frames->len && failures == 0; ++k) {
    Packed *frame = g_ptr_array_index (got.frames, k);
    guint s;

    for (s = stage; s < 3; ++s)
      if (same_frame (frame, panos[s], &where))
        break;
    g_free (where);
    where = NULL;
    CHECK (s < 3, "frame %u is not the panorama of rig %u or a later one", k,
        stage);
    if (s < 3 && s > stage) {
      stage = s;
      first_at[s] = k;
    }

    if (k > 0) {
      GstClockTime a = g_array_index (got.pts, GstClockTime, k - 1);
      GstClockTime b = g_array_index (got.pts, GstClockTime, k);
      CHECK (GST_CLOCK_TIME_IS_VALID (a) && GST_CLOCK_TIME_IS_VALID (b)
          && b > a && b - a <= period + 1 && b - a + 1 >= period,
          "frames %u and %u are %" GST_TIME_FORMAT " apart", k - 1, k,
          GST_TIME_ARGS (b - a));
    }
  }
  for (i = 1; i < 3; ++i)
    CHECK (first_at[i] >= set_at[i], "rig %d took over at frame %u of %u "
        "(set before frame %u)", i, first_at[i], got.frames->len, set_at[i]);
  CHECK (stage == 2, "the last rig's panorama never came");

  gst_object_unref (bus);
  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (pipeline);
  g_ptr_array_unref (got.frames);
  g_array_unref (got.pts);
  g_mutex_clear (&got.lock);
  g_cond_clear (&got.cond);
  g_string_free (desc, TRUE);
  for (i = 0; i < 3; ++i) {
    packed_free (cams[i]);
    packed_free (panos[i]);
  }
  g_unlink (mended);
  g_free (mended);
  g_unlink (damaged);
  g_unlink (other_size);
  g_unlink (recalibrated);
  g_free (damaged);
  g_free (other_size);
  g_free (recalibrated);
}

/* ---- cases: rig files -------------------------------------------------- */

/* A rig file of cameras turned about the vertical axis: camera i of
 * widths[i] x heights[i] with focal length focals[i], yaws[i] radians to
 * the right, on a cylindrical output of out_w x out_h at scale 60. */
static guint8
make_rig_file (const char *path, guint n, const guint widths[],
    const guint heights[], const double focals[], const double yaws[],
    guint out_w, guint out_h)
{
  ZelvoCamera cameras[8];
  ZelvoRigModel model;
  guint i;

  memset (cameras, 0, sizeof cameras);
  for (i = 0; i < n; ++i) {
    double c = cos (yaws[i]), s = sin (yaws[i]);
    cameras[i].width = (guint16) widths[i];
    cameras[i].height = (guint16) heights[i];
    cameras[i].lens = ZELVO_LENS_PINHOLE;
    cameras[i].fx = cameras[i].fy = focals[i];
    cameras[i].cx = (widths[i] - 1) / 2.0;
    cameras[i].cy = (heights[i] - 1) / 2.0;
    cameras[i].distortion[0] = -0.1;
    cameras[i].rotation[0] = c;
    cameras[i].rotation[2] = -s;
    cameras[i].rotation[4] = 1.0;
    cameras[i].rotation[6] = s;
    cameras[i].rotation[8] = c;
  }
  memset (&model, 0, sizeof model);
  model.cameraCount = n;
  model.cameras = cameras;
  model.projection = ZELVO_PROJECTION_CYLINDRICAL;
  model.outputWidth = (guint16) out_w;
  model.outputHeight = (guint16) out_h;
  model.scale = 60.0;
  model.centreX = (out_w - 1) / 2.0;
  model.centreY = (out_h - 1) / 2.0;
  model.blendWidth = 8;
  return Zelvo_CreateRig (&model, path);
}

/* The test's rig files: three cameras of 96 x 64; two of 96 x 64 and
 * 64 x 48 (another size on each pad); the same two cameras turned apart
 * a little more (a recalibration of them). */
typedef struct
{
  const char *name;
  guint n;
  guint widths[3], heights[3];
  double focals[3], yaws[3];
  guint out_w, out_h;
} RigFile;

static const RigFile rig_files[3] = {
  {"zelvostitch-three.rig", 3, {96, 96, 96}, {64, 64, 64}, {60, 60, 60},
      {-0.7, 0.0, 0.7}, 256, 64},
  {"zelvostitch-two.rig", 2, {96, 64}, {64, 48}, {60, 40}, {-0.35, 0.35},
      160, 64},
  {"zelvostitch-two-again.rig", 2, {96, 64}, {64, 48}, {60, 40}, {-0.4, 0.4},
      168, 64},
};

static gchar *
rig_file (const RigFile * r)
{
  gchar *path = scratch_path (r->name);
  guint8 rc = make_rig_file (path, r->n, r->widths, r->heights, r->focals,
      r->yaws, r->out_w, r->out_h);
  if (rc != ZELVO_OK) {
    fprintf (stderr, "cannot make the rig file %s: %s\n", path,
        Zelvo_ResultText (rc));
    exit (1);
  }
  return path;
}

/* The library's panorama of a rig file: Zelvo_ComposeRig of packed I420
 * frames, one per camera, in a show mode. */
static Packed *
rig_reference (const char *config, int mode, Packed * const cameras[],
    guint n)
{
  CombineParam ctx;
  ZelvoImage images[8], image;
  Packed *out = NULL;
  guint16 w = 0, h = 0;
  guint8 rc;
  guint i;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, config);
  if (rc == ZELVO_OK)
    rc = Zelvo_SetShowMode ((guint8) mode, &ctx, &w, &h);
  if (rc == ZELVO_OK) {
    for (i = 0; i < n; ++i)
      images[i] = packed_image (cameras[i]);
    out = packed_new (w, h);
    image = packed_image (out);
    rc = Zelvo_ComposeRig (images, n, &image, 0, 65535, &ctx);
  }
  if (rc != ZELVO_OK) {
    fprintf (stderr, "rig reference: %s\n", Zelvo_ResultText (rc));
    packed_free (out);
    out = NULL;
  }
  Zelvo_ReleaseRC (&ctx);
  return out;
}

/* videotestsrc cameras tee'd to appsinks beside the element, for a
 * three-camera and a two-camera rig file, in both formats, show modes and
 * several thread counts: every frame is Zelvo_ComposeRig's of the frames
 * the element saw. One case leaves the sizes out of the cameras' caps:
 * each pad offers its own camera's size, and the sources take it. */
static void
test_rig_videotestsrc (void)
{
  static const struct
  {
    guint rig;
    const char *format;
    guint threads;
    int mode;
    gboolean sized;
  } cases[] = {
    {0, "I420", 1, 0, TRUE}, {0, "NV12", 3, 1, FALSE},
    {1, "NV12", 2, 0, TRUE}, {1, "I420", 1, 1, FALSE},
  };
  static const char *const patterns[3] = { "ball", "smpte", "snow" };
  const guint frames = 4;
  guint c, k;

  for (c = 0; c < G_N_ELEMENTS (cases) && failures == 0; ++c) {
    const RigFile *r = &rig_files[cases[c].rig];
    gchar *config = rig_file (r);
    GString *desc = g_string_new (NULL);
    GstElement *pipeline;
    GPtrArray *in[3], *out;
    RunResult result;
    guint i;

    g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
        "threads=%u show-mode=%s ! appsink name=out sync=false ", config,
        cases[c].threads, cases[c].mode ? "cropped" : "full");
    for (i = 0; i < r->n; ++i) {
      gchar *size = cases[c].sized ? g_strdup_printf (",width=%u,height=%u",
          r->widths[i], r->heights[i]) : g_strdup ("");
      g_string_append_printf (desc, "videotestsrc pattern=%s num-buffers=%u "
          "! video/x-raw,format=%s%s,framerate=%d/1 ! tee name=t%u ! queue ! "
          "z.sink_%u  t%u. ! queue ! appsink name=in%u sync=false ",
          patterns[i], frames, cases[c].format, size, FPS, i, i, i, i);
      g_free (size);
    }
    pipeline = parse (desc->str);
    for (i = 0; i < r->n; ++i) {
      gchar *name = g_strdup_printf ("in%u", i);
      in[i] = collect_from (pipeline, name);
      g_free (name);
    }
    out = collect_from (pipeline, "out");
    result = run_to_end (pipeline, 60);
    CHECK (result.eos && result.errors->len == 0, "rig case %u: %s", c,
        result.errors->str);
    CHECK (out->len == frames, "rig case %u: %u frames out", c, out->len);
    for (k = 0; k < out->len && failures == 0; ++k) {
      Packed *cams[3], *want;
      gchar *where = NULL;
      for (i = 0; i < r->n; ++i) {
        CHECK (k < in[i]->len, "rig case %u: camera %u has no frame %u", c,
            i, k);
        if (k >= in[i]->len)
          break;
        cams[i] = g_ptr_array_index (in[i], k);
        CHECK (cams[i]->width == r->widths[i]
            && cams[i]->height == r->heights[i], "rig case %u: camera %u "
            "sent %ux%u frames", c, i, cams[i]->width, cams[i]->height);
      }
      if (failures > 0)
        break;
      want = rig_reference (config, cases[c].mode, cams, r->n);
      CHECK (same_frame (g_ptr_array_index (out, k), want, &where),
          "rig case %u (%u cameras, %s, mode %d), frame %u: %s", c, r->n,
          cases[c].format, cases[c].mode, k, where);
      g_free (where);
      packed_free (want);
    }
    run_result_clear (&result);
    gst_object_unref (pipeline);
    for (i = 0; i < r->n; ++i)
      g_ptr_array_unref (in[i]);
    g_ptr_array_unref (out);
    g_string_free (desc, TRUE);
    g_unlink (config);
    g_free (config);
  }
}

/* Pads that do not fit a rig file end the pipeline with an error that
 * says what is wrong. */
static void
test_rig_errors (void)
{
  gchar *three = rig_file (&rig_files[0]);
  gchar *two = rig_file (&rig_files[1]);
  const struct
  {
    const char *name;
    const char *config;
    const char *pads;           /* which sink pads get a source */
    int swapped_pad;            /* this pad's source has the other camera's size */
    gchar *expected;
  } cases[] = {
    {"too few pads linked", three, "02", -1,
        g_strdup_printf ("zelvostitch needs 3 linked inputs for the rig file "
            "\"%s\", sink_0 to sink_2 (one per camera), but only 2 are "
            "linked; not linked: sink_1 (camera 1)", three)},
    {"one pad too many", two, "012", -1,
        g_strdup_printf ("takes exactly 2 inputs for the rig file \"%s\": "
            "sink_0 to sink_1, one per camera; sink_2 is one too many",
            two)},
    {"wrong pad caps", two, "01", 1,
        g_strdup_printf ("sink_1 (camera 1) gets 96x64 frames, but camera 1 "
            "of the rig file \"%s\" is 64x48", two)},
  };
  guint c;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    GString *desc = g_string_new (NULL);
    const RigFile *r = cases[c].config == three ? &rig_files[0] : &rig_files[1];
    GstElement *pipeline;
    RunResult result;
    const char *p;

    g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
        "! fakesink ", cases[c].config);
    for (p = cases[c].pads; *p != '\0'; ++p) {
      guint pad = (guint) (*p - '0');
      guint size = pad == (guint) cases[c].swapped_pad ? 1 - pad : MIN (pad,
          r->n - 1);
      g_string_append_printf (desc, "videotestsrc num-buffers=10 ! "
          "video/x-raw,format=I420,width=%u,height=%u,framerate=%d/1 ! "
          "z.sink_%u ", r->widths[size], r->heights[size], FPS, pad);
    }
    pipeline = parse (desc->str);
    result = run_to_end (pipeline, 30);
    CHECK (!result.timed_out && !result.eos, "%s: the pipeline did not fail",
        cases[c].name);
    CHECK (strstr (result.errors->str, cases[c].expected) != NULL,
        "%s: the errors\n%s do not say \"%s\"", cases[c].name,
        result.errors->str, cases[c].expected);
    run_result_clear (&result);
    gst_object_unref (pipeline);
    g_string_free (desc, TRUE);
    g_free (cases[c].expected);
  }
  g_unlink (three);
  g_unlink (two);
  g_free (three);
  g_free (two);
}

/* Two appsrc cameras of the two-camera rig file, I420, 30/1. */
static GstElement *
two_camera_pipeline (const char *config, const char *properties)
{
  const RigFile *r = &rig_files[1];
  GString *desc = g_string_new (NULL);
  GstElement *pipeline;
  guint i;

  g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" %s "
      "! appsink name=out sync=false ", config, properties);
  for (i = 0; i < r->n; ++i)
    g_string_append_printf (desc, "appsrc name=src%u format=time "
        "caps=video/x-raw,format=I420,width=%u,height=%u,framerate=30/1 ! "
        "z.sink_%u ", i, r->widths[i], r->heights[i], i);
  pipeline = parse (desc->str);
  g_string_free (desc, TRUE);
  return pipeline;
}

/* Pushes frame k of each camera (random, from `seed`; with `darker`
 * the second camera's levels at 3/4 and its U raised, as an exposure
 * and white balance of its own) and pulls the panorama; the cameras are
 * left in cams[]. */
static Packed *
push_and_pull_frames (GstElement * pipeline, guint k, guint32 seed,
    gboolean darker, Packed * cams[2])
{
  const RigFile *r = &rig_files[1];
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstSample *sample;
  Packed *got = NULL;
  guint i;

  for (i = 0; i < r->n; ++i) {
    GstAppSrc *src = appsrc (pipeline, (int) i);
    cams[i] = packed_random (r->widths[i], r->heights[i], seed + 10 * k + i);
    if (darker && i == 1) {
      gsize j, luma = (gsize) r->widths[i] * r->heights[i];
      for (j = 0; j < luma; ++j)
        cams[i]->data[j] = (guint8) (16 + (cams[i]->data[j] * 3 / 4) * 7 / 8);
      for (j = luma; j < luma + luma / 4; ++j)
        cams[i]->data[j] = (guint8) MIN (255, cams[i]->data[j] + 12);
    }
    gst_app_src_push_buffer (src, padded_buffer (cams[i],
            GST_VIDEO_FORMAT_I420, 2 * i, k));
    gst_object_unref (src);
  }
  sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink), 30 * GST_SECOND);
  if (sample != NULL) {
    got = packed_from_sample (sample);
    gst_sample_unref (sample);
  }
  gst_object_unref (sink);
  return got;
}

static Packed *
push_and_pull (GstElement * pipeline, guint k, guint32 seed, Packed * cams[2])
{
  return push_and_pull_frames (pipeline, k, seed, FALSE, cams);
}

static Packed *
push_and_pull_darker (GstElement * pipeline, guint k, guint32 seed,
    Packed * cams[2])
{
  return push_and_pull_frames (pipeline, k, seed, TRUE, cams);
}

/* enhance on a rig file is its exposure matching: each frame equals the
 * library's, the cameras measured on every frame at the stream's frame
 * time, and differs from the exact panorama (the second camera is darker
 * and tinted); background=black, set while playing, is a warning and
 * changes nothing. */
static void
test_rig_settings (void)
{
  gchar *config = rig_file (&rig_files[1]);
  GstElement *pipeline = two_camera_pipeline (config,
      "threads=2 enhance=true");
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstBus *bus = gst_element_get_bus (pipeline);
  ZelvoEnhanceSettings settings = { ZELVO_ENHANCE_EXPOSURE, 0, 1000000 / FPS };
  ZelvoSideCorrection corrections[2];
  CombineParam ctx;
  guint8 rc;
  guint k;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, config);
  if (rc == ZELVO_OK)
    rc = Zelvo_SetEnhancedMode (&ctx, &settings);
  CHECK (rc == ZELVO_OK, "reference: %s", Zelvo_ResultText (rc));
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (k = 0; k < 4 && failures == 0; ++k) {
    Packed *cams[2], *got, *want = NULL, *exact;
    ZelvoImage images[2], image;
    guint16 w = 0, h = 0;
    gchar *where = NULL;
    gsize j;

    if (k == 2)
      gst_util_set_object_arg (G_OBJECT (z), "background", "black");
    got = push_and_pull_darker (pipeline, k, 40, cams);
    if (k == 2)
      expect_warning (bus, "background on a rig file", "background applies "
          "to three-camera config files only");
    /* The library, told the same. */
    for (j = 0; j < 2; ++j)
      images[j] = packed_image (cams[j]);
    rc = Zelvo_MeasureRigExposure (images, 2, &ctx);
    if (rc == ZELVO_OK)
      rc = Zelvo_SetShowMode (0, &ctx, &w, &h);
    if (rc == ZELVO_OK) {
      want = packed_new (w, h);
      image = packed_image (want);
      rc = Zelvo_ComposeRig (images, 2, &image, 0, 65535, &ctx);
    }
    CHECK (rc == ZELVO_OK, "reference frame %u: %s", k, Zelvo_ResultText (rc));
    exact = rig_reference (config, 0, cams, 2);
    CHECK (same_frame (got, want, &where), "frame %u: %s", k, where);
    g_free (where);
    where = NULL;
    CHECK (!same_frame (want, exact, &where), "frame %u: the matched frame "
        "is the exact one", k);
    g_free (where);
    packed_free (got);
    packed_free (want);
    packed_free (exact);
    packed_free (cams[0]);
    packed_free (cams[1]);
  }
  rc = Zelvo_GetRigCorrections (&ctx, corrections, 2);
  /* (Camera 0 is the middle one of two, which keeps gain 1.) */
  CHECK (rc == ZELVO_OK && corrections[0].gain == 1.0f
      && corrections[1].gain > 1.1f, "the darker camera was not measured "
      "as such: gains %.3f %.3f", corrections[0].gain, corrections[1].gain);
  Zelvo_ReleaseRC (&ctx);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (z);
  gst_object_unref (pipeline);
  g_unlink (config);
  g_free (config);
}

/* The smaller camera of the two-camera rig file ends after 2 frames, the
 * other after 5: with ended-camera=black the panorama goes on with that
 * camera black, each camera's black frame of its own size. */
static void
test_rig_ended_camera (void)
{
  const RigFile *r = &rig_files[1];
  gchar *config = rig_file (r);
  GstElement *pipeline = two_camera_pipeline (config,
      "threads=2 ended-camera=black");
  GPtrArray *out = collect_from (pipeline, "out"), *in[2];
  const guint lengths[2] = { 5, 2 };
  Packed *black = packed_black (r->widths[1], r->heights[1]);
  RunResult result;
  guint i, k;

  for (i = 0; i < 2; ++i) {
    GstAppSrc *src = appsrc (pipeline, (int) i);
    in[i] = g_ptr_array_new_with_free_func (packed_free);
    for (k = 0; k < lengths[i]; ++k) {
      Packed *p = packed_random (r->widths[i], r->heights[i], 90 + 10 * k + i);
      gst_app_src_push_buffer (src, padded_buffer (p, GST_VIDEO_FORMAT_I420,
              4, k));
      g_ptr_array_add (in[i], p);
    }
    gst_app_src_end_of_stream (src);
    gst_object_unref (src);
  }
  result = run_to_end (pipeline, 60);
  CHECK (result.eos && result.errors->len == 0, "ended camera: %s",
      result.errors->str);
  CHECK (out->len == 5, "ended camera: %u frames, expected 5", out->len);
  for (k = 0; k < out->len && k < 5 && failures == 0; ++k) {
    Packed *cams[2], *want;
    gchar *where = NULL;
    cams[0] = g_ptr_array_index (in[0], k);
    cams[1] = k < lengths[1] ? g_ptr_array_index (in[1], k) : black;
    want = rig_reference (config, 0, cams, 2);
    CHECK (same_frame (g_ptr_array_index (out, k), want, &where),
        "ended camera, frame %u: %s", k, where);
    g_free (where);
    packed_free (want);
  }
  run_result_clear (&result);
  for (i = 0; i < 2; ++i)
    g_ptr_array_unref (in[i]);
  g_ptr_array_unref (out);
  packed_free (black);
  gst_object_unref (pipeline);
  g_unlink (config);
  g_free (config);
}

/* Rig files set while playing: one of another camera count is a warning
 * and the running rig goes on; one of the same cameras takes over between
 * two frames, its window of another width renegotiating the output. Every
 * frame is one rig's panorama, the old one's until the new one's. */
static void
test_rig_reload (void)
{
  gchar *two = rig_file (&rig_files[1]);
  gchar *three = rig_file (&rig_files[0]);
  gchar *again = rig_file (&rig_files[2]);
  GstElement *pipeline = two_camera_pipeline (two, "threads=2");
  GstElement *z = gst_bin_get_by_name (GST_BIN (pipeline), "z");
  GstBus *bus = gst_element_get_bus (pipeline);
  gboolean switched = FALSE, warned = FALSE;
  guint k, set_at = 0;

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (k = 0; k < 1000 && failures == 0 && !switched; ++k) {
    Packed *cams[2], *got, *old, *fresh;
    gchar *where = NULL;

    if (k == 2)
      g_object_set (z, "config-location", three, NULL);
    /* The running rig decides between two frames once the file is loaded:
     * the next frames tell. */
    if (k > 2 && !warned) {
      /* (A short wait lets the loader run between frames.) */
      GstMessage *msg = gst_bus_timed_pop_filtered (bus, 20 * GST_MSECOND,
          GST_MESSAGE_WARNING | GST_MESSAGE_ERROR);
      if (msg != NULL) {
        GError *error = NULL;
        if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING)
          gst_message_parse_warning (msg, &error, NULL);
        else
          gst_message_parse_error (msg, &error, NULL);
        CHECK (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING
            && strstr (error->message, "describes 3 cameras of 96x64, but "
                "the inputs are 2 cameras of 96x64, 64x48; the rig loaded "
                "before goes on") != NULL, "three cameras for two: \"%s\"",
            error->message);
        g_clear_error (&error);
        gst_message_unref (msg);
        warned = TRUE;
        set_at = k;
        g_object_set (z, "config-location", again, NULL);
      }
    }
    got = push_and_pull (pipeline, k, 70, cams);
    old = rig_reference (two, 0, cams, 2);
    fresh = rig_reference (again, 0, cams, 2);
    if (warned && k >= set_at && same_frame (got, fresh, &where))
      switched = TRUE;
    else if (warned)
      g_usleep (2000);
    else
      CHECK (same_frame (got, old, &where), "frame %u is neither rig's "
          "panorama: %s", k, where);
    g_free (where);
    packed_free (got);
    packed_free (old);
    packed_free (fresh);
    packed_free (cams[0]);
    packed_free (cams[1]);
  }
  CHECK (warned, "no warning for the rig file of three cameras");
  CHECK (switched, "the recalibrated rig file never took over");
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (z);
  gst_object_unref (pipeline);
  g_unlink (two);
  g_unlink (three);
  g_unlink (again);
  g_free (two);
  g_free (three);
  g_free (again);
}

/* Nothing beyond gst_init(), which scans the plugins into the registry
 * that the other cases then read: run first, alone, so that loading every
 * plugin on the machine happens once (and outside LeakSanitizer's view in
 * the sanitizer build, where some system plugins keep allocations made
 * when they load). */
static void
test_registry (void)
{
}

/* ---- main -------------------------------------------------------------- */

/* The speed of the library alone on a config, for comparison with the
 * element's pipelines: Zelvo_ComposeImage of three packed I420 frames into
 * a packed I420 panorama, whole frames on one thread. */
static int
compose_rate (const char *config, int mode, int frames)
{
  CombineParam ctx;
  guint16 w = 0, h = 0;
  Packed *cams[3], *out = NULL;
  ZelvoImage images[3], pano;
  gint64 start, end;
  guint8 rc;
  int i, k;

  memset (&ctx, 0, sizeof ctx);
  rc = Zelvo_InitCombineParam (&ctx, config);
  if (rc == ZELVO_OK)
    rc = Zelvo_SetShowMode ((guint8) mode, &ctx, &w, &h);
  if (rc != ZELVO_OK || frames <= 0) {
    fprintf (stderr, "%s: %s\n", config, Zelvo_ResultText (rc));
    Zelvo_ReleaseRC (&ctx);
    return 1;
  }
  for (i = 0; i < 3; ++i) {
    cams[i] = packed_random (ctx.mapWidth / 3u, ctx.mapHeight, (guint32) i);
    images[i] = packed_image (cams[i]);
  }
  out = packed_new (w, h);
  pano = packed_image (out);
  start = g_get_monotonic_time ();
  for (k = 0; k < frames && rc == ZELVO_OK; ++k)
    rc = Zelvo_ComposeImage (&images[0], &images[1], &images[2],
        (guint16) cams[0]->width, (guint16) cams[0]->height, &pano, 0, 65535,
        &ctx);
  end = g_get_monotonic_time ();
  if (rc == ZELVO_OK)
    printf ("%.1f\n", frames * 1e6 / (double) MAX (end - start, 1));
  else
    fprintf (stderr, "compose: %s\n", Zelvo_ResultText (rc));
  packed_free (out);
  for (i = 0; i < 3; ++i)
    packed_free (cams[i]);
  Zelvo_ReleaseRC (&ctx);
  return rc == ZELVO_OK ? 0 : 1;
}

/* Arrival times of a live pipeline's frames on its clock. */
typedef struct
{
  GMutex lock;
  GCond cond;
  GstElement *pipeline;
  GArray *pts;                  /* GstClockTime */
  GArray *lateness;             /* gint64: running time at arrival - PTS */
  gboolean switched;            /* a frame of the new window size has come */
} Arrivals;

static GstFlowReturn
note_arrival (GstAppSink * sink, gpointer user_data)
{
  Arrivals *a = user_data;
  GstSample *sample = gst_app_sink_pull_sample (sink);
  GstClock *clock = gst_element_get_clock (a->pipeline);
  GstClockTime now, pts;
  gint64 late;

  if (sample == NULL)
    return GST_FLOW_ERROR;
  now = clock != NULL ? gst_clock_get_time (clock) : 0;
  pts = GST_BUFFER_PTS (gst_sample_get_buffer (sample));
  late = (gint64) (now - gst_element_get_base_time (a->pipeline))
      - (gint64) pts;
  gst_sample_unref (sample);
  if (clock != NULL)
    gst_object_unref (clock);
  g_mutex_lock (&a->lock);
  g_array_append_val (a->pts, pts);
  g_array_append_val (a->lateness, late);
  g_cond_broadcast (&a->cond);
  g_mutex_unlock (&a->lock);
  return GST_FLOW_OK;
}

static guint
arrivals_wait (Arrivals * a, guint n)
{
  gint64 deadline = g_get_monotonic_time () + 60 * G_TIME_SPAN_SECOND;
  guint got;
  g_mutex_lock (&a->lock);
  while (a->pts->len < n && g_cond_wait_until (&a->cond, &a->lock, deadline));
  got = a->pts->len;
  g_mutex_unlock (&a->lock);
  return got;
}

/* How a rig loaded while a live pipeline of WIDTH x HEIGHT cameras at 30
 * frames per second plays affects its frames: frames whose timestamps are
 * more than a frame period apart (dropped), and how late each frame
 * reached the sink beside the frames before the reload. */
static int
reload_timing (int width, int height, guint threads)
{
  gchar *first = scratch_path ("timing-rig.cfg");
  gchar *second = scratch_path ("timing-recalibrated.cfg");
  const GstClockTime period = gst_util_uint64_scale (1, GST_SECOND, FPS);
  GString *desc = g_string_new (NULL);
  GstAppSinkCallbacks callbacks = { NULL, NULL, note_arrival };
  GstElement *z, *sink;
  Arrivals a;
  const guint before = 60, after = 120;
  guint k, gaps = 0, n;
  gint64 base = 0, worst_before = 0, worst_after = 0;
  gint64 load_start, load_end;
  int i;

  if (make_rig (first, width, height) != ZELVO_OK
      || make_rig_shifted (second, width, height, 6) != ZELVO_OK) {
    fprintf (stderr, "cannot make the %dx%d rigs\n", width, height);
    return 1;
  }
  g_string_append_printf (desc, "zelvostitch name=z config-location=\"%s\" "
      "threads=%u ! appsink name=out sync=false ", first, threads);
  for (i = 0; i < 3; ++i)
    g_string_append_printf (desc, "videotestsrc is-live=true pattern=%s ! "
        "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
        "z.sink_%d ", i == 1 ? "colors" : "checkers-8", width, height, FPS,
        i);
  memset (&a, 0, sizeof a);
  g_mutex_init (&a.lock);
  g_cond_init (&a.cond);
  a.pts = g_array_new (FALSE, FALSE, sizeof (GstClockTime));
  a.lateness = g_array_new (FALSE, FALSE, sizeof (gint64));
  a.pipeline = parse (desc->str);
  z = gst_bin_get_by_name (GST_BIN (a.pipeline), "z");
  sink = gst_bin_get_by_name (GST_BIN (a.pipeline), "out");
  gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, &a, NULL);
  gst_element_set_state (a.pipeline, GST_STATE_PLAYING);

  arrivals_wait (&a, before);
  g_object_set (z, "config-location", second, NULL);
  n = arrivals_wait (&a, before + after);
  gst_element_set_state (a.pipeline, GST_STATE_NULL);
  /* The load itself, alone, for the report. */
  {
    CombineParam ctx;
    memset (&ctx, 0, sizeof ctx);
    load_start = g_get_monotonic_time ();
    Zelvo_InitCombineParam (&ctx, second);
    load_end = g_get_monotonic_time ();
    Zelvo_ReleaseRC (&ctx);
  }
  gst_element_set_state (a.pipeline, GST_STATE_NULL);

  for (k = 0; k < n; ++k) {
    gint64 late = g_array_index (a.lateness, gint64, k);
    if (k > 0 && g_array_index (a.pts, GstClockTime, k)
        - g_array_index (a.pts, GstClockTime, k - 1) > period + 1)
      ++gaps;
    if (k < 10)
      continue;                 /* the pipeline settling */
    if (k < before) {
      base = k == 10 ? late : MIN (base, late);
      worst_before = MAX (worst_before, late);
    } else {
      worst_after = MAX (worst_after, late);
    }
  }
  printf ("%dx%d cameras at %d/s, %u threads: %u frames, %u gaps; a load "
      "alone takes %.1f ms; lateness beside the earliest frame: up to "
      "%.1f ms before the reload, %.1f ms from it on (a frame period is "
      "%.1f ms)\n", width, height, FPS, threads, n, gaps,
      (load_end - load_start) / 1000.0, (worst_before - base) / 1e6,
      (worst_after - base) / 1e6, period / 1e6);

  gst_object_unref (sink);
  gst_object_unref (z);
  gst_object_unref (a.pipeline);
  g_array_unref (a.pts);
  g_array_unref (a.lateness);
  g_mutex_clear (&a.lock);
  g_cond_clear (&a.cond);
  g_string_free (desc, TRUE);
  g_unlink (first);
  g_unlink (second);
  g_free (first);
  g_free (second);
  return n == before + after && gaps == 0 && worst_after - base <= (gint64) period ? 0 : 1;
}

int
main (int argc, char **argv)
{
  static const struct
  {
    const char *name;
    void (*run) (void);
  } cases[] = {
    {"registry", test_registry},
    {"videotestsrc", test_videotestsrc},
    {"padded", test_padded},
    {"show-mode", test_show_mode_switch},
    {"odd-window", test_odd_window},
    {"enhance", test_enhance},
    {"enhance-settings", test_enhance_settings},
    {"soak", test_soak},
    {"errors", test_errors},
    {"extra-pad", test_extra_pad_while_playing},
    {"plane-extents", test_plane_extents},
    {"plugins", test_plugins},
    {"ended-camera", test_ended_camera},
    {"background", test_background},
    {"reload", test_reload},
    {"rig-videotestsrc", test_rig_videotestsrc},
    {"rig-errors", test_rig_errors},
    {"rig-settings", test_rig_settings},
    {"rig-ended-camera", test_rig_ended_camera},
    {"rig-reload", test_rig_reload},
  };
  guint c;
  int status = 2;

  if (argc >= 3 && strcmp (argv[1], "make-rig") == 0) {
    int width = argc >= 5 ? atoi (argv[3]) : CAMERA_W;
    int height = argc >= 5 ? atoi (argv[4]) : CAMERA_H;
    int shift = argc >= 6 ? atoi (argv[5]) : 0;
    guint8 rc = make_rig_shifted (argv[2], width, height, shift);
    if (rc != ZELVO_OK)
      fprintf (stderr, "%s: %s\n", argv[2], Zelvo_ResultText (rc));
    return rc == ZELVO_OK ? 0 : 1;
  }
  if (argc == 5 && strcmp (argv[1], "window") == 0) {
    CombineParam ctx;
    GstVideoInfo info;
    guint16 w = 0, h = 0;
    guint8 rc;
    memset (&ctx, 0, sizeof ctx);
    rc = Zelvo_InitCombineParam (&ctx, argv[2]);
    if (rc == ZELVO_OK)
      rc = Zelvo_SetShowMode ((guint8) atoi (argv[3]), &ctx, &w, &h);
    Zelvo_ReleaseRC (&ctx);
    if (rc != ZELVO_OK) {
      fprintf (stderr, "%s: %s\n", argv[2], Zelvo_ResultText (rc));
      return 1;
    }
    gst_video_info_set_format (&info, gst_video_format_from_string (argv[4]),
        w, h);
    printf ("%u %u %" G_GSIZE_FORMAT "\n", w, h, GST_VIDEO_INFO_SIZE (&info));
    return 0;
  }
  if (argc == 5 && strcmp (argv[1], "compose-rate") == 0)
    return compose_rate (argv[2], atoi (argv[3]), atoi (argv[4]));
  if (argc == 5 && strcmp (argv[1], "reload-timing") == 0) {
    int rc;
    gst_init (NULL, NULL);
    rc = reload_timing (atoi (argv[2]), atoi (argv[3]), (guint) atoi (argv[4]));
    gst_deinit ();
    return rc;
  }
  if (argc != 2) {
    fprintf (stderr, "usage: %s CASE | make-rig PATH [WIDTH HEIGHT [SHIFT]] | "
        "window PATH MODE FORMAT | compose-rate PATH MODE FRAMES\n", argv[0]);
    return 2;
  }

  gst_init (NULL, NULL);
  {
    GstElementFactory *factory = gst_element_factory_find ("zelvostitch");
    if (factory == NULL) {
      fprintf (stderr, "zelvostitch not found: is GST_PLUGIN_PATH set to the "
          "plugin's directory?\n");
      return 1;
    }
    gst_object_unref (factory);
  }
  for (c = 0; c < G_N_ELEMENTS (cases); ++c)
    if (strcmp (argv[1], cases[c].name) == 0) {
      cases[c].run ();
      status = failures == 0 ? 0 : 1;
      printf ("%s: %s\n", cases[c].name, failures == 0 ? "passed" : "FAILED");
    }
  if (status == 2)
    fprintf (stderr, "unknown case %s\n", argv[1]);
  if (rig_path != NULL)
    g_unlink (rig_path);
  g_free (rig_path);
  gst_deinit ();
  return status;
}
