/*
 * The zelvo GStreamer plugin: one element, zelvostitch.
 */
#include <gst/gst.h>

#include "gstzelvostitch.h"

#ifndef ZELVO_GST_VERSION
#define ZELVO_GST_VERSION "0.0.0"
#endif
/* GST_PLUGIN_DEFINE names the package the plugin belongs to. */
#define PACKAGE "zelvo"

static gboolean
plugin_init (GstPlugin * plugin)
{
  return GST_ELEMENT_REGISTER (zelvostitch, plugin);
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zelvo,
    "Panoramas from three side-by-side cameras, composed by the zelvo library",
    plugin_init, ZELVO_GST_VERSION, GST_LICENSE_UNKNOWN, "zelvo", "zelvo")
