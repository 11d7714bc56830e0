/*
 * A host of a wide rig in plain C: three pinhole cameras 50 degrees
 * apart on a cylindrical panorama, described in a ZelvoRigModel, written
 * as a rig file, loaded and composed from three frames. The frames here
 * are flat grey levels, one per camera; a real host hands over its
 * capture buffers the same way.
 *
 * Usage: zelvo_wide_rig_host RIG_FILE   (the rig file it writes: a new name)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelvo.h"

enum { kCameras = 3, kWidth = 320, kHeight = 240 };

/* A camera turned yaw radians to the right: R maps its axis
 * (sin yaw, 0, cos yaw) to (0, 0, 1). */
static void SetYaw(ZelvoCamera* c, double yaw)
{
    const double r[9] = {cos(yaw), 0, -sin(yaw), 0, 1, 0, sin(yaw), 0, cos(yaw)};
    memcpy(c->rotation, r, sizeof r);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s RIG_FILE\n", argv[0]);
        return 2;
    }
    const double pi = 3.14159265358979323846;
    const double focal = 280.0; /* pixels: about 60 degrees across */
    ZelvoCamera cameras[kCameras];
    memset(cameras, 0, sizeof cameras);
    for (int i = 0; i < kCameras; ++i) {
        cameras[i].width = kWidth;
        cameras[i].height = kHeight;
        cameras[i].lens = ZELVO_LENS_PINHOLE;
        cameras[i].fx = cameras[i].fy = focal;
        cameras[i].cx = (kWidth - 1) / 2.0;
        cameras[i].cy = (kHeight - 1) / 2.0;
        cameras[i].distortion[0] = -0.1; /* k1: a little barrel distortion */
        SetYaw(&cameras[i], (i - 1) * 50.0 * pi / 180.0);
    }
    ZelvoRigModel model;
    memset(&model, 0, sizeof model);
    model.cameraCount = kCameras;
    model.cameras = cameras;
    model.projection = ZELVO_PROJECTION_CYLINDRICAL;
    model.outputWidth = 800;
    model.outputHeight = 240;
    model.scale = focal; /* the centre camera's resolution */
    model.centreX = (800 - 1) / 2.0;
    model.centreY = (240 - 1) / 2.0;
    model.blendWidth = 32;

    uint8_t code = Zelvo_CreateRig(&model, argv[1]);
    if (code != ZELVO_OK) {
        fprintf(stderr, "Zelvo_CreateRig: %s\n", Zelvo_ResultText(code));
        return 1;
    }
    CombineParam rig;
    memset(&rig, 0, sizeof rig);
    code = Zelvo_InitCombineParam(&rig, argv[1]);
    if (code != ZELVO_OK) {
        fprintf(stderr, "Zelvo_InitCombineParam: %s\n", Zelvo_ResultText(code));
        Zelvo_ReleaseRC(&rig);
        return 1;
    }
    uint16_t w = 0, h = 0;
    Zelvo_SetShowMode(1, &rig, &w, &h); /* the covered rectangle */

    /* Three I420 frames, and the output frame of the window's size. */
    static uint8_t frames[kCameras][kWidth * kHeight * 3 / 2];
    ZelvoImage images[kCameras];
    for (int i = 0; i < kCameras; ++i) {
        memset(frames[i], 60 + 60 * i, kWidth * kHeight);
        memset(frames[i] + kWidth * kHeight, 128, kWidth * kHeight / 2);
        images[i].format = ZELVO_FORMAT_I420;
        images[i].planes[0] = frames[i];
        images[i].planes[1] = frames[i] + kWidth * kHeight;
        images[i].planes[2] = frames[i] + kWidth * kHeight * 5 / 4;
        images[i].strides[0] = kWidth;
        images[i].strides[1] = images[i].strides[2] = kWidth / 2;
    }
    uint8_t* out = malloc((size_t)w * h * 3 / 2 + 1);
    if (out == NULL) {
        Zelvo_ReleaseRC(&rig);
        return 1;
    }
    ZelvoImage panorama;
    panorama.format = ZELVO_FORMAT_I420;
    panorama.planes[0] = out;
    panorama.planes[1] = out + (size_t)w * h;
    panorama.planes[2] = out + (size_t)w * h * 5 / 4;
    panorama.strides[0] = w;
    panorama.strides[1] = panorama.strides[2] = w / 2;
    code = Zelvo_ComposeRig(images, kCameras, &panorama, 0, 65535, &rig);
    if (code == ZELVO_OK) {
        /* The middle row, left to right: the three cameras' levels with
         * their blend zones between them. */
        printf("panorama %ux%u, middle row:", (unsigned)w, (unsigned)h);
        for (int x = 0; x < w; x += w / 16) printf(" %d", out[(size_t)(h / 2) * w + (size_t)x]);
        printf("\n");
    } else {
        fprintf(stderr, "Zelvo_ComposeRig: %s\n", Zelvo_ResultText(code));
    }
    free(out);
    Zelvo_ReleaseRC(&rig);
    return code == ZELVO_OK ? 0 : 1;
}
