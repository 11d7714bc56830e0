/*
 * zelvostitch: three side-by-side camera streams in, one panorama out.
 *
 * A GstVideoAggregator with request pads sink_0 (left camera), sink_1
 * (centre) and sink_2 (right); the base class pairs their frames by
 * timestamp, and each output frame is composed by the zelvo library from
 * the rig's config file. See gstzelvostitch.c.
 */
#ifndef GST_ZELVO_STITCH_H
#define GST_ZELVO_STITCH_H

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideoaggregator.h>

#include "zelvo.h"
#include "bandpool.h"

G_BEGIN_DECLS

/* Which part of the panorama goes out. */
typedef enum
{
  GST_ZELVO_STITCH_SHOW_MODE_FULL = 0,  /* the full-mode columns over all rows */
  GST_ZELVO_STITCH_SHOW_MODE_CROPPED = 1        /* the cropped rectangle */
} GstZelvoStitchShowMode;

#define GST_TYPE_ZELVO_STITCH_SHOW_MODE (gst_zelvo_stitch_show_mode_get_type ())
GType gst_zelvo_stitch_show_mode_get_type (void);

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

  /* streaming state: set in start(), used by the aggregate thread,
   * released in stop() */
  gboolean started;
  CombineParam context;
  gboolean loaded;
  gchar *active_location;       /* the path the context was loaded from */
  guint camera_width;
  guint camera_height;
  GstZelvoStitchShowMode negotiating_mode;      /* the mode of the caps being set */
  GstZelvoStitchShowMode active_mode;   /* the mode of the current output caps */
  guint window_width;           /* the active mode's window */
  guint window_height;
  ZelvoBandPool *pool;
  guint8 *black;                /* an I420 camera frame of black, for a missing input */
  gboolean enhance_active;      /* the context's enhanced mode is on */
  guint32 enhance_interval_us;  /* the frame time it was set up with */
};

GST_ELEMENT_REGISTER_DECLARE (zelvostitch);

G_END_DECLS

#endif /* GST_ZELVO_STITCH_H */
