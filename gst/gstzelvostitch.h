/*
 * zelvostitch: side-by-side camera streams in, one panorama out.
 *
 * A GstVideoAggregator with request pads sink_0 (left camera), sink_1
 * (centre) and sink_2 (right) for a three-camera config file, or sink_0 ..
 * sink_N-1 for a rig file of N cameras; the base class pairs their frames
 * by timestamp, and each output frame is composed by the zelvo library
 * from the rig's file. See gstzelvostitch.c.
 */
#ifndef GST_ZELVO_STITCH_H
#define GST_ZELVO_STITCH_H

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideoaggregator.h>

#include "zelvo.h"
#include "zelvo_bands.h"

G_BEGIN_DECLS

/* Which part of the panorama goes out. */
typedef enum
{
  GST_ZELVO_STITCH_SHOW_MODE_FULL = 0,  /* the full-mode columns over all rows */
  GST_ZELVO_STITCH_SHOW_MODE_CROPPED = 1        /* the cropped rectangle */
} GstZelvoStitchShowMode;

#define GST_TYPE_ZELVO_STITCH_SHOW_MODE (gst_zelvo_stitch_show_mode_get_type ())
GType gst_zelvo_stitch_show_mode_get_type (void);

/* What follows when a camera's stream ends while the others go on. */
typedef enum
{
  GST_ZELVO_STITCH_ENDED_CAMERA_END = 0,        /* the panorama ends too */
  GST_ZELVO_STITCH_ENDED_CAMERA_BLACK = 1       /* it goes on, that camera black */
} GstZelvoStitchEndedCamera;

#define GST_TYPE_ZELVO_STITCH_ENDED_CAMERA (gst_zelvo_stitch_ended_camera_get_type ())
GType gst_zelvo_stitch_ended_camera_get_type (void);

/* The bytes of output pixels that no camera covers. */
typedef enum
{
  GST_ZELVO_STITCH_BACKGROUND_EXACT = 0,        /* the library's: luma 0, chroma 128 */
  GST_ZELVO_STITCH_BACKGROUND_BLACK = 1         /* video black: 16, 128, 128 */
} GstZelvoStitchBackground;

#define GST_TYPE_ZELVO_STITCH_BACKGROUND (gst_zelvo_stitch_background_get_type ())
GType gst_zelvo_stitch_background_get_type (void);

/* The most cameras a rig file has: the library's limit. */
#define ZELVO_STITCH_MAX_CAMERAS 8

/* One loaded config file with what has been set on its context. */
typedef struct
{
  CombineParam context;
  gchar *location;              /* the path it was loaded from */
  guint camera_width;           /* a three-camera file's cameras */
  guint camera_height;
  gboolean wide;                /* a rig file: one input per camera of its model */
  guint n_cameras;              /* 3 for a three-camera file */
  guint widths[ZELVO_STITCH_MAX_CAMERAS];       /* each camera's frame size */
  guint heights[ZELVO_STITCH_MAX_CAMERAS];
  gboolean background_warned;   /* a rig file: the warning that background does not apply, once */
  gboolean enhance_active;      /* the context's enhanced mode is on */
  guint32 enhance_interval_us;  /* and the settings it was set up with */
  guint32 enhance_time_constant_us;
  GstZelvoStitchBackground background;  /* the background set on the context */
} ZelvoRig;

#define GST_TYPE_ZELVO_STITCH (gst_zelvo_stitch_get_type ())
G_DECLARE_FINAL_TYPE (GstZelvoStitch, gst_zelvo_stitch, GST, ZELVO_STITCH,
    GstVideoAggregator)

struct _GstZelvoStitch
{
  GstVideoAggregator parent;

  /* properties, under the object lock */
  gchar *config_location;
  GstZelvoStitchShowMode show_mode;     /* the mode asked for */
  guint threads;
  gboolean enhance;
  gdouble time_constant;        /* seconds */
  gdouble frame_interval;       /* seconds; 0: from the frame rate */
  GstZelvoStitchEndedCamera ended_camera;
  GstZelvoStitchBackground background;

  /* streaming state: set in start(), used by the aggregate thread,
   * released in stop() */
  gboolean started;             /* under the object lock */
  ZelvoRig *rig;                /* the rig composing; replaced only by the
                                 * aggregate thread, location and camera
                                 * size read under the object lock */
  GstZelvoStitchShowMode negotiating_mode;      /* the mode of the caps being set */
  GstZelvoStitchShowMode active_mode;   /* the mode of the current output caps */
  guint window_width;           /* the active mode's window */
  guint window_height;
  guint32 rate_interval_us;     /* the negotiated frame rate's frame time (0: none),
                                 * under the object lock */
  ZelvoRig *retiring;           /* the rig replaced before this frame */
  ZelvoBands *pool;
  guint8 *black;                /* an I420 camera frame of black, for a missing input */

  /* a config file loading while streaming, under reload_lock */
  GMutex reload_lock;
  GThread *reload_thread;       /* the loader, until joined */
  gboolean reload_running;      /* the loader has not finished */
  gchar *reload_wanted;         /* a path the loader has still to load */
  ZelvoRig *reload_ready;       /* loaded, for the aggregate thread to take */
  GSList *reload_retired;       /* rigs replaced, for the loader to free */
};

GST_ELEMENT_REGISTER_DECLARE (zelvostitch);

G_END_DECLS

#endif /* GST_ZELVO_STITCH_H */
