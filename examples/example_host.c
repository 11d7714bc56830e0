/*
 * A minimal host, in plain C: loads a rig's config file, composes one
 * panoramic frame of flat grey camera frames in each show mode and prints
 * what it got.
 *
 *   zelvo_example_host rig.cfg   the rig's file is only read, never written
 *   zelvo_example_host           a built-in config for 16 x 8 cameras,
 *                                written to a new temporary file and
 *                                removed afterwards
 *
 * The built-in table maps every side-region pixel to the same place in its
 * side frame with full weights, so the panorama shows the left frame's
 * grey, a fade into the centre frame, the centre frame, and a fade into
 * the right frame.
 */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L /* mkstemp, fdopen */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include "zelvo.h"

enum { W = 16, H = 8, MAP_W = 3 * W };

static void put16(FILE* f, unsigned v)
{
    fputc((int)(v & 0xFF), f);
    fputc((int)((v >> 8) & 0xFF), f);
}

/* Opens a file of a new, unique name for writing and puts its name in
 * path; no file that was there before is touched. */
static FILE* create_temporary(char* path, size_t size)
{
#if defined(_WIN32)
    char dir[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, dir);
    if (n == 0 || n >= MAX_PATH || size < MAX_PATH) return NULL;
    if (GetTempFileNameA(dir, "zlv", 0, path) == 0) return NULL; /* creates the file */
    return fopen(path, "wb");
#else
    const char* dir = getenv("TMPDIR");
    FILE* f;
    int fd;
    if (dir == NULL || dir[0] == '\0') dir = "/tmp";
    if ((size_t)snprintf(path, size, "%s/zelvo-example-XXXXXX", dir) >= size) return NULL;
    fd = mkstemp(path);
    if (fd < 0) return NULL;
    f = fdopen(fd, "wb");
    if (f == NULL) {
        close(fd);
        remove(path);
    }
    return f;
#endif
}

static int write_config(FILE* f)
{
    /* mapWidth, mapHeight, blend zones, full columns, crop rectangle */
    const unsigned header[12] = {MAP_W, H, 16, 20, 28, 32, 4, 44, 12, 36, 2, 6};
    int x, y, i;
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

/* One camera frame of the given size, I420, a flat colour. */
static uint8_t* make_frame(unsigned w, unsigned h, uint8_t luma, uint8_t chroma)
{
    size_t luma_size = (size_t)w * h, chroma_size = (size_t)(w / 2) * (h / 2);
    uint8_t* frame = (uint8_t*)malloc(luma_size + 2 * chroma_size);
    if (frame == NULL) return NULL;
    memset(frame, luma, luma_size);
    memset(frame + luma_size, chroma, chroma_size);
    memset(frame + luma_size + chroma_size, (uint8_t)(255 - chroma), chroma_size);
    return frame;
}

/* Composes the loaded rig in both show modes and prints the first row. */
static int compose(CombineParam* context)
{
    /* A rig's panorama is three camera widths wide and one camera high. */
    const unsigned w = context->mapWidth / 3u, h = context->mapHeight;
    const size_t luma_size = (size_t)w * h, chroma_size = (size_t)(w / 2) * (h / 2);
    uint8_t* left = make_frame(w, h, 40, 100);
    uint8_t* centre = make_frame(w, h, 120, 128);
    uint8_t* right = make_frame(w, h, 200, 156);
    uint16_t out_w = 0, out_h = 0;
    uint8_t mode, rc = ZELVO_OK;
    int ok = left != NULL && centre != NULL && right != NULL;
    int x, shown;

    if (!ok) fprintf(stderr, "out of memory for %u x %u frames\n", w, h);
    for (mode = 0; ok && mode <= 1; ++mode) {
        rc = Zelvo_SetShowMode(mode, context, &out_w, &out_h);
        if (rc == ZELVO_OK)
            rc = Zelvo_GetCombineImage(left, left + luma_size, left + luma_size + chroma_size, centre,
                                       centre + luma_size, centre + luma_size + chroma_size, right,
                                       right + luma_size, right + luma_size + chroma_size, (uint16_t)w,
                                       (uint16_t)h, context);
        if (rc != ZELVO_OK) {
            fprintf(stderr, "mode %u: %u (%s)\n", mode, rc, Zelvo_ResultText(rc));
            ok = 0;
            break;
        }
        /* A real rig's rows are long: the first 48 luma bytes say enough. */
        shown = out_w < 48 ? out_w : 48;
        printf("%s mode: %u x %u frame, first luma row:", mode == 0 ? "full" : "cropped", out_w, out_h);
        for (x = 0; x < shown; ++x) printf(" %u", context->output[x]);
        printf("%s\n", shown < out_w ? " ..." : "");
    }
    free(left);
    free(centre);
    free(right);
    return ok;
}

int main(int argc, char** argv)
{
    char temporary[1024];
    const char* path = argc > 1 ? argv[1] : NULL;
    char version[40];
    CombineParam context;
    uint8_t rc;
    int ok;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [rig.cfg]\n", argv[0]);
        return 2;
    }
    Zelvo_Get_Ver(version);
    printf("zelvo %s\n", version);

    if (path == NULL) {
        FILE* f = create_temporary(temporary, sizeof temporary);
        if (f == NULL) {
            fprintf(stderr, "cannot create a temporary file for the built-in config\n");
            return 1;
        }
        if (!write_config(f)) {
            fprintf(stderr, "cannot write %s\n", temporary);
            remove(temporary);
            return 1;
        }
        path = temporary;
    }
    memset(&context, 0, sizeof context);
    rc = Zelvo_InitCombineParam(&context, path);
    if (rc != ZELVO_OK) {
        fprintf(stderr, "load %s: %u (%s)\n", path, rc, Zelvo_ResultText(rc));
        Zelvo_ReleaseRC(&context);
        if (path == temporary) remove(temporary);
        return 1;
    }
    printf("loaded %s: panorama %u x %u, blend zones %u..%u and %u..%u\n", path == temporary ? "the built-in config" : path,
           context.mapWidth, context.mapHeight, context.leftBlendStart, context.leftBlendEnd,
           context.rightBlendStart, context.rightBlendEnd);

    ok = compose(&context);
    Zelvo_ReleaseRC(&context);
    if (path == temporary) remove(temporary);
    return ok ? 0 : 1;
}
