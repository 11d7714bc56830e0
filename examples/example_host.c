/*
 * A minimal host, in plain C: writes a tiny config file for 16 x 8
 * cameras, loads it, composes one panoramic frame in each show mode and
 * prints what it got.
 *
 * The table maps every side-region pixel to the same place in its side
 * frame with full weights, so the panorama shows the left frame's grey,
 * a fade into the centre frame, the centre frame, and a fade into the
 * right frame.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelvo.h"

enum { W = 16, H = 8, MAP_W = 3 * W };

static void put16(FILE* f, unsigned v)
{
    fputc((int)(v & 0xFF), f);
    fputc((int)((v >> 8) & 0xFF), f);
}

static int write_config(const char* path)
{
    /* mapWidth, mapHeight, blend zones, full columns, crop rectangle */
    const unsigned header[12] = {MAP_W, H, 16, 20, 28, 32, 4, 44, 12, 36, 2, 6};
    FILE* f = fopen(path, "wb");
    int x, y, i;
    if (f == NULL) return 0;
    for (i = 0; i < 12; ++i) put16(f, header[i]);
    for (y = 0; y < H; ++y) {
        for (x = 0; x < MAP_W; ++x) {
            /* srcX, srcY, weightX, weightY, valid: sample (x mod 14, y mod 6) */
            put16(f, (unsigned)(x % (W - 2)));
            put16(f, (unsigned)(y % (H - 2)));
            put16(f, 256);
            put16(f, 256);
            put16(f, 1);
        }
    }
    return fclose(f) == 0;
}

static void fill_frame(uint8_t* plane_y, uint8_t* plane_u, uint8_t* plane_v, uint8_t luma, uint8_t chroma)
{
    memset(plane_y, luma, W * H);
    memset(plane_u, chroma, W * H / 4);
    memset(plane_v, (uint8_t)(255 - chroma), W * H / 4);
}

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "zelvo-example.cfg";
    static uint8_t ly[W * H], lu[W * H / 4], lv[W * H / 4];
    static uint8_t cy[W * H], cu[W * H / 4], cv[W * H / 4];
    static uint8_t ry[W * H], ru[W * H / 4], rv[W * H / 4];
    char version[40];
    CombineParam context;
    uint16_t out_w = 0, out_h = 0;
    uint8_t mode, rc;
    int x;

    Zelvo_Get_Ver(version);
    printf("zelvo %s\n", version);

    if (!write_config(path)) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    memset(&context, 0, sizeof context);
    rc = Zelvo_InitCombineParam(&context, path);
    if (rc != ZELVO_OK) {
        fprintf(stderr, "load: %u (%s)\n", rc, Zelvo_ResultText(rc));
        return 1;
    }
    printf("loaded %s: panorama %u x %u, blend zones %u..%u and %u..%u\n", path, context.mapWidth,
           context.mapHeight, context.leftBlendStart, context.leftBlendEnd, context.rightBlendStart,
           context.rightBlendEnd);

    fill_frame(ly, lu, lv, 40, 100);
    fill_frame(cy, cu, cv, 120, 128);
    fill_frame(ry, ru, rv, 200, 156);

    for (mode = 0; mode <= 1; ++mode) {
        rc = Zelvo_SetShowMode(mode, &context, &out_w, &out_h);
        if (rc == ZELVO_OK)
            rc = Zelvo_GetCombineImage(ly, lu, lv, cy, cu, cv, ry, ru, rv, W, H, &context);
        if (rc != ZELVO_OK) {
            fprintf(stderr, "mode %u: %u (%s)\n", mode, rc, Zelvo_ResultText(rc));
            Zelvo_ReleaseRC(&context);
            return 1;
        }
        printf("%s mode: %u x %u frame, first luma row:", mode == 0 ? "full" : "cropped", out_w, out_h);
        for (x = 0; x < out_w; ++x) printf(" %u", context.output[x]);
        printf("\n");
    }

    Zelvo_ReleaseRC(&context);
    remove(path);
    return 0;
}
