/*
 * A host's whole job with the zelvo library, loaded at run time.
 *
 *   host_test LIBRARY WORKDIR
 *
 * The same source is built twice: natively, where it opens libzelvo.so with
 * dlopen, and for 32-bit Windows, where it opens zelvo.dll with LoadLibraryA.
 * Either way every function is resolved by its plain name and called through
 * a function pointer, as a host built with another compiler would.
 *
 * The program changes into WORKDIR (which must be empty) and checks every
 * result code against the documented one. The files it leaves in WORKDIR's
 * "out" folder (a calibrated config file, composed frames, an updated config
 * file) depend on nothing but the library, so the runs on the two platforms
 * must produce them byte for byte alike; the test script compares them.
 *
 * It prints one line per failed check and ends with "N passed, M failed";
 * the exit status is 0 only when nothing failed.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelvo.h"

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#define PLATFORM_NAME "windows"
#define SEP "\\"
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#define PLATFORM_NAME "linux"
#define SEP "/"
#endif

/* ---- the library's functions as pointers ----------------------------- */

typedef uint8_t(ZELVO_CALL* InitCombineParamFn)(CombineParam*, const char*);
typedef uint8_t(ZELVO_CALL* SetShowModeFn)(uint8_t, CombineParam*, uint16_t*, uint16_t*);
typedef uint8_t(ZELVO_CALL* ReleaseRCFn)(CombineParam*);
typedef uint8_t(ZELVO_CALL* GetVerFn)(char*);
typedef uint8_t(ZELVO_CALL* GetCombineImageFn)(const uint8_t*, const uint8_t*, const uint8_t*,
                                               const uint8_t*, const uint8_t*, const uint8_t*,
                                               const uint8_t*, const uint8_t*, const uint8_t*, uint16_t,
                                               uint16_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* ComposeImageFn)(const ZelvoImage*, const ZelvoImage*, const ZelvoImage*, uint16_t,
                                            uint16_t, ZelvoImage*, uint16_t, uint16_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* MarkPointFn)(const MarkedPoint*, MarkedPoint*, int32_t, MarkedPoint*,
                                         const MarkedPoint*, int32_t, int32_t, int32_t, const char*);
typedef uint8_t(ZELVO_CALL* UpdateConfigFileFn)(uint16_t, uint16_t, uint16_t, uint16_t, const char*);
typedef uint8_t(ZELVO_CALL* SetEnhancedModeFn)(CombineParam*, const ZelvoEnhanceSettings*);
typedef uint8_t(ZELVO_CALL* MeasureExposureFn)(const ZelvoImage*, const ZelvoImage*, const ZelvoImage*, uint16_t,
                                               uint16_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* GetCorrectionsFn)(const CombineParam*, ZelvoCorrections*);
typedef uint8_t(ZELVO_CALL* SetBackgroundFn)(CombineParam*, uint8_t, uint8_t, uint8_t);
typedef const char*(ZELVO_CALL* ResultTextFn)(int);

/* The pointer types must match the header's declarations exactly; the
 * functions themselves are never linked. */
#define SAME_TYPE(fn, type) \
    _Static_assert(__builtin_types_compatible_p(__typeof__(&fn), type), #fn " pointer type")
SAME_TYPE(Zelvo_InitCombineParam, InitCombineParamFn);
SAME_TYPE(Zelvo_SetShowMode, SetShowModeFn);
SAME_TYPE(Zelvo_ReleaseRC, ReleaseRCFn);
SAME_TYPE(Zelvo_Get_Ver, GetVerFn);
SAME_TYPE(Zelvo_GetCombineImage, GetCombineImageFn);
SAME_TYPE(Zelvo_ComposeImage, ComposeImageFn);
SAME_TYPE(Zelvo_MarkPoint, MarkPointFn);
SAME_TYPE(Zelvo_UpdateConfigFile, UpdateConfigFileFn);
SAME_TYPE(Zelvo_SetEnhancedMode, SetEnhancedModeFn);
SAME_TYPE(Zelvo_MeasureExposure, MeasureExposureFn);
SAME_TYPE(Zelvo_GetCorrections, GetCorrectionsFn);
SAME_TYPE(Zelvo_SetBackground, SetBackgroundFn);
SAME_TYPE(Zelvo_ResultText, ResultTextFn);

static struct {
    InitCombineParamFn init;
    SetShowModeFn setShowMode;
    ReleaseRCFn release;
    GetVerFn getVer;
    GetCombineImageFn compose;
    ComposeImageFn composeImage;
    MarkPointFn markPoint;
    UpdateConfigFileFn update;
    SetEnhancedModeFn setEnhancedMode;
    MeasureExposureFn measureExposure;
    GetCorrectionsFn getCorrections;
    SetBackgroundFn setBackground;
    ResultTextFn resultText;
} api;

/* ---- checks ---------------------------------------------------------- */

static int passed, failed;

static void check(int ok, const char* format, ...)
{
    va_list args;
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    printf("FAIL: ");
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
}

static void expect_code(unsigned got, unsigned want, const char* what)
{
    check(got == want, "%s: result %u, expected %u", what, got, want);
}

/* ---- files and folders ----------------------------------------------- */

static int make_dir(const char* path)
{
#if defined(_WIN32)
    return CreateDirectoryA(path, NULL) != 0;
#else
    return mkdir(path, 0777) == 0;
#endif
}

static int is_dir(const char* path)
{
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

static int exists(const char* path)
{
#if defined(_WIN32)
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return stat(path, &st) == 0;
#endif
}

/* Number of entries in a folder, "." and ".." not counted; -1 if unreadable. */
static int count_entries(const char* dir)
{
    int count = 0;
#if defined(_WIN32)
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA found;
    HANDLE search;
    snprintf(pattern, sizeof pattern, "%s\\*", dir);
    search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) ++count;
    } while (FindNextFileA(search, &found));
    FindClose(search);
#else
    struct dirent* entry;
    DIR* d = opendir(dir);
    if (d == NULL) return -1;
    while ((entry = readdir(d)) != NULL)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
    closedir(d);
#endif
    return count;
}

static int write_bytes(const char* path, const void* bytes, size_t size)
{
    FILE* f = fopen(path, "wb");
    int ok;
    if (f == NULL) return 0;
    ok = fwrite(bytes, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

/* Reads a whole file into a new buffer (NULL on failure). */
static uint8_t* read_file(const char* path, long* size)
{
    FILE* f = fopen(path, "rb");
    uint8_t* bytes;
    long n;
    *size = -1;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    bytes = (uint8_t*)malloc((size_t)n + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    if (bytes != NULL) *size = n;
    return bytes;
}

static int same_file_contents(const char* path, const uint8_t* bytes, long size)
{
    long got_size;
    uint8_t* got = read_file(path, &got_size);
    const int same = got != NULL && got_size == size && memcmp(got, bytes, (size_t)size) == 0;
    free(got);
    return same;
}

static unsigned get16(const uint8_t* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

static void put16(uint8_t* p, unsigned v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

/* ---- a hand-made config file ----------------------------------------- */

/* Cameras of 16 x 8: a 48 x 8 panorama whose side entries all sample the
 * side frames inside their bounds; the centre strip's entries are never
 * read. Header values as in the file, in file order. */
enum { HW = 16, HH = 8, HMAP_W = 3 * HW };
static const unsigned hand_header[12] = {HMAP_W, HH, 16, 20, 28, 32, 4, 44, 12, 36, 2, 6};

static size_t hand_config(uint8_t* out)
{
    size_t n = 0;
    int i, x, y;
    for (i = 0; i < 12; ++i, n += 2) put16(out + n, hand_header[i]);
    for (y = 0; y < HH; ++y) {
        for (x = 0; x < HMAP_W; ++x) {
            const unsigned entry[5] = {(unsigned)(x % (HW - 2)), (unsigned)(y % (HH - 2)),
                                       (unsigned)(64 * (x % 5)), (unsigned)(256 - 32 * (y % 3)), 1};
            for (i = 0; i < 5; ++i, n += 2) put16(out + n, entry[i]);
        }
    }
    return n;
}
enum { HAND_BYTES = 24 + 10 * HMAP_W * HH };

/* ---- frames ---------------------------------------------------------- */

enum { W = 128, H = 64, MAP_W = 3 * W };

typedef struct Frame {
    uint8_t y[W * H], u[W * H / 4], v[W * H / 4];
} Frame;

/* Deterministic noise-like content: every byte differs from its
 * neighbours, so a wrong weight or position changes the output. */
static void fill_frame(Frame* f, uint32_t seed, int w, int h)
{
    uint32_t s = seed * 2654435761u + 12345u;
    int i;
    for (i = 0; i < w * h; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        f->y[i] = (uint8_t)(s >> 24);
    }
    for (i = 0; i < w * h / 4; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        f->u[i] = (uint8_t)(s >> 24);
        f->v[i] = (uint8_t)(s >> 16);
    }
}

static void fill_flat(Frame* f, uint8_t luma, uint8_t chroma)
{
    memset(f->y, luma, sizeof f->y);
    memset(f->u, chroma, sizeof f->u);
    memset(f->v, chroma, sizeof f->v);
}

static uint8_t compose(const Frame* l, const Frame* c, const Frame* r, uint16_t w, uint16_t h,
                       CombineParam* context)
{
    return api.compose(l->y, l->u, l->v, c->y, c->u, c->v, r->y, r->u, r->v, w, h, context);
}

static Frame frames[3];

/* ---- calibration pairs ----------------------------------------------- */

/* Points marked on a 128 x 64 rig: the left camera sees about 64 columns
 * of the centre image's left part, the right camera about 70 columns of
 * its right part, with a slight scale, tilt and vertical offset. The side
 * positions are whole pixels, so the fit is a true least-squares fit. */
enum { PAIRS = 8 };
static const MarkedPoint left_points[PAIRS] = {{85, 7},  {108, 10}, {93, 22}, {103, 30},
                                               {87, 39}, {107, 47}, {91, 55}, {101, 15}};
static const MarkedPoint left_center_points[PAIRS] = {{22, 6},  {46, 9},  {30, 21}, {40, 30},
                                                      {24, 39}, {44, 47}, {28, 55}, {38, 14}};
static const MarkedPoint right_center_points[PAIRS] = {{84, 5},  {108, 12}, {90, 20}, {102, 29},
                                                       {86, 40}, {106, 46}, {92, 56}, {98, 33}};
static const MarkedPoint right_points[PAIRS] = {{26, 4},  {49, 11}, {31, 19}, {43, 28},
                                                {27, 39}, {46, 46}, {33, 56}, {39, 32}};

typedef struct Pairs {
    MarkedPoint left[10], leftCenter[10], rightCenter[10], right[10];
    int32_t leftCount, rightCount;
} Pairs;

static void good_pairs(Pairs* p)
{
    memcpy(p->left, left_points, sizeof left_points);
    memcpy(p->leftCenter, left_center_points, sizeof left_center_points);
    memcpy(p->rightCenter, right_center_points, sizeof right_center_points);
    memcpy(p->right, right_points, sizeof right_points);
    p->leftCount = p->rightCount = PAIRS;
}

static uint8_t mark(Pairs* p, int32_t width, int32_t height, const char* path)
{
    return api.markPoint(p->left, p->leftCenter, p->leftCount, p->rightCenter, p->right, p->rightCount,
                         width, height, path);
}

/* Blend bounds as calibration places them: 24 columns either side of the
 * mean panorama column of the side's centre points, rounded down to a
 * multiple of 4. */
static int blend_centre(const MarkedPoint* centre, int count)
{
    int sum = 0, i, mean;
    for (i = 0; i < count; ++i) sum += centre[i].x + W;
    mean = sum / count;
    return mean - mean % 4;
}

static long expected_config_size(void) { return 24L + 10L * MAP_W * H; }

/* ---- sections -------------------------------------------------------- */

/* The record as a host in another language would declare it: a pointer,
 * twelve 16-bit fields, a pointer and a byte, in natural alignment. */
typedef struct HostCombineParam {
    void* map;
    uint16_t header[12];
    uint8_t* output;
    uint8_t showMode;
} HostCombineParam;

static void check_layout(void)
{
    const size_t p = sizeof(void*);
    const size_t output_at = p == 4 ? 28 : 32, mode_at = p == 4 ? 32 : 40, size = p == 4 ? 36 : 48;
    union {
        HostCombineParam record;
        uint8_t bytes[sizeof(HostCombineParam) + 16];
    } raw;
    uint16_t w = 0, h = 0;
    int i, untouched = 1;

    check(sizeof(MapEntry) == 10 && sizeof(MarkedPoint) == 8, "MapEntry/MarkedPoint sizes");
    check(offsetof(CombineParam, map) == 0 && offsetof(CombineParam, mapWidth) == p &&
              offsetof(CombineParam, cropEndY) == p + 22 && offsetof(CombineParam, output) == output_at &&
              offsetof(CombineParam, showMode) == mode_at && sizeof(CombineParam) == size,
          "CombineParam layout: output at %u, showMode at %u, size %u",
          (unsigned)offsetof(CombineParam, output), (unsigned)offsetof(CombineParam, showMode),
          (unsigned)sizeof(CombineParam));
    check(offsetof(HostCombineParam, header) == offsetof(CombineParam, mapWidth) &&
              offsetof(HostCombineParam, output) == offsetof(CombineParam, output) &&
              offsetof(HostCombineParam, showMode) == offsetof(CombineParam, showMode) &&
              sizeof(HostCombineParam) == sizeof(CombineParam),
          "host copy of CombineParam has the header's layout");

    /* Across the library boundary: the library fills the fields where the
     * host expects them and writes nothing past the record. */
    memset(raw.bytes, 0xC3, sizeof raw.bytes);
    expect_code(api.init((CombineParam*)&raw.record, "hand.cfg"), 0, "load into host's own record");
    for (i = 0; i < 12; ++i)
        check(raw.record.header[i] == hand_header[i], "header field %d read as %u, file has %u", i,
              raw.record.header[i], hand_header[i]);
    check(raw.record.map != NULL && raw.record.output != NULL, "map and output set in host's record");
    check(raw.bytes[mode_at] == 0xC3, "loading leaves showMode alone");
    expect_code(api.setShowMode(1, (CombineParam*)&raw.record, &w, &h), 0, "show mode 1 on host's record");
    check(raw.bytes[mode_at] == 1 && raw.record.showMode == 1, "showMode written at offset %u",
          (unsigned)mode_at);
    for (i = (int)size; i < (int)sizeof raw.bytes; ++i) untouched &= raw.bytes[i] == 0xC3;
    check(untouched, "nothing written past the %u-byte record", (unsigned)size);
    expect_code(api.release((CombineParam*)&raw.record), 0, "release host's record");
    check(raw.record.map == NULL && raw.record.output == NULL, "release clears map and output");
}

static void check_version(void)
{
    char buffer[64];
    int i, zeros = 1, kept = 1;
    expect_code(api.getVer(NULL), 1, "version into null");
    memset(buffer, 0x55, sizeof buffer);
    expect_code(api.getVer(buffer), 0, "version");
    check(strcmp(buffer, "QXTRV200R002B03D022SP18") == 0, "version text '%.40s'", buffer);
    for (i = 24; i < 40; ++i) zeros &= buffer[i] == 0;
    for (i = 40; i < 64; ++i) kept &= buffer[i] == 0x55;
    check(zeros && kept, "version fills exactly 40 bytes");
}

/* The words for every code, and the fallback around them; written to
 * out/result_texts.txt, so the two platforms must give the same texts. */
static void check_result_texts(void)
{
    char all[4096];
    size_t used = 0;
    int code;
    check(api.resultText(0) != NULL && strcmp(api.resultText(0), "success") == 0, "words for code 0");
    check(api.resultText(10) != NULL && strcmp(api.resultText(10), "unknown result code") == 0,
          "words for code 10");
    for (code = -1; code <= 10; ++code) {
        const char* text = api.resultText(code);
        const int n = snprintf(all + used, sizeof all - used, "%d %s\n", code, text != NULL ? text : "(null)");
        check(text != NULL && n > 0 && (size_t)n < sizeof all - used, "words for code %d", code);
        if (n > 0 && (size_t)n < sizeof all - used) used += (size_t)n;
    }
    check(write_bytes("out" SEP "result_texts.txt", all, used), "write result_texts.txt");
}

/* Load, both modes and composition on the hand-made file, with results
 * worked out here: flat frames compose to the same flat values. */
static void check_hand_config(void)
{
    static Frame l, c, r;
    CombineParam context;
    uint16_t w = 0, h = 0;
    size_t i, n;
    int flat = 1;

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "hand.cfg"), 0, "load hand-made config");
    check(context.mapWidth == HMAP_W && context.mapHeight == HH && context.fullStartX == 4 &&
              context.fullEndX == 44 && context.cropStartX == 12 && context.cropEndY == 6,
          "hand-made header loaded");

    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode");
    check(w == 40 && h == HH, "full mode size %ux%u, expected 40x8", w, h);
    fill_flat(&l, 90, 100);
    fill_flat(&c, 90, 100);
    fill_flat(&r, 90, 100);
    memset(context.output, 0, (size_t)HMAP_W * HH * 3 / 2);
    expect_code(api.compose(l.y, l.u, l.v, c.y, c.u, c.v, r.y, r.u, r.v, HW, HH, &context), 0,
                "compose flat frames, full mode");
    n = (size_t)w * h;
    for (i = 0; i < n; ++i) flat &= context.output[i] == 90;
    for (i = n; i < n * 3 / 2; ++i) flat &= context.output[i] == 100;
    check(flat, "flat frames give a flat panorama");

    expect_code(api.setShowMode(1, &context, &w, &h), 0, "cropped mode");
    check(w == 24 && h == 4, "cropped size %ux%u, expected 24x4", w, h);
    expect_code(api.setShowMode(2, &context, &w, &h), 6, "show mode 2");
    check(context.showMode == 2, "show mode 2 stays stored");
    expect_code(api.release(&context), 0, "release");
    expect_code(api.release(&context), 0, "release twice");
}

/* Damaged config files: each one is the hand-made file cut or spoiled. */
static void check_bad_loads(const uint8_t* good, size_t good_size)
{
    static uint8_t spoiled[HAND_BYTES];
    struct {
        const char* what;
        size_t size;
        int entry;       /* entry to spoil, -1 none */
        int field;       /* field of that entry */
        unsigned value;  /* its new value */
        unsigned expected;
    } cases[] = {
        {"empty file", 0, -1, 0, 0, 7},
        {"23-byte file", 23, -1, 0, 0, 7},
        {"header only", 24, -1, 0, 0, 7},
        {"table one byte short", HAND_BYTES - 1, -1, 0, 0, 7},
        {"table one entry short", HAND_BYTES - 10, -1, 0, 0, 7},
        {"entry sampling past the frame's right edge", HAND_BYTES, 5, 0, HW - 1, 7},
        {"entry sampling past the frame's last row", HAND_BYTES, 7, 1, HH - 1, 7},
        {"weight above 256", HAND_BYTES, 9, 2, 257, 7},
        {"same entry out of range but not valid", HAND_BYTES, 5, 4, 0, 0},
    };
    CombineParam context, before;
    size_t k;
    uint16_t w, h;

    memset(&context, 0x7E, sizeof context);
    before = context;
    expect_code(api.init(NULL, "hand.cfg"), 6, "load into null record");
    expect_code(api.init(&context, NULL), 6, "load null path");
    check(memcmp(&context, &before, sizeof context) == 0, "null path leaves the record untouched");
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "no-such-file.cfg"), 2, "load missing file");
    expect_code(api.release(&context), 0, "release after missing file");

    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        memcpy(spoiled, good, good_size);
        if (cases[k].entry >= 0) {
            put16(spoiled + 24 + 10 * cases[k].entry + 2 * cases[k].field, cases[k].value);
            if (cases[k].field == 4) put16(spoiled + 24 + 10 * cases[k].entry, HW - 1);
        }
        if (!write_bytes("damaged.cfg", spoiled, cases[k].size)) {
            check(0, "cannot write damaged.cfg");
            continue;
        }
        memset(&context, 0, sizeof context);
        expect_code(api.init(&context, "damaged.cfg"), cases[k].expected, cases[k].what);
        expect_code(api.release(&context), 0, "release after damaged load");
        check(context.map == NULL && context.output == NULL, "%s: released", cases[k].what);
    }

    expect_code(api.setShowMode(0, NULL, &w, &h), 6, "show mode, null record");
    expect_code(api.setShowMode(0, &context, NULL, &h), 6, "show mode, null width");
    expect_code(api.setShowMode(0, &context, &w, NULL), 6, "show mode, null height");
    expect_code(api.release(NULL), 6, "release null");
}

static void check_bad_compose(void)
{
    static Frame f;
    const uint8_t* planes[9];
    CombineParam context;
    uint16_t w, h;
    int k, j;
    size_t i;
    int unchanged = 1;
    const size_t buffer_size = (size_t)HMAP_W * HH * 3 / 2;

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "hand.cfg"), 0, "load for bad composition");
    api.setShowMode(0, &context, &w, &h);
    fill_frame(&f, 7, HW, HH);
    if (context.output == NULL) return;
    memset(context.output, 0x5A, buffer_size);
    for (k = 0; k < 9; ++k) {
        char what[64];
        for (j = 0; j < 9; ++j) planes[j] = j % 3 == 0 ? f.y : j % 3 == 1 ? f.u : f.v;
        planes[k] = NULL;
        snprintf(what, sizeof what, "compose with plane %d null", k + 1);
        expect_code(api.compose(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
                                planes[7], planes[8], HW, HH, &context),
                    6, what);
    }
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH, NULL), 6,
                "compose null record");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW + 2, HH, &context), 6,
                "compose wrong width");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH + 2, &context), 6,
                "compose wrong height");
    for (i = 0; i < buffer_size; ++i) unchanged &= context.output[i] == 0x5A;
    check(unchanged, "refused compositions write nothing");
    expect_code(api.release(&context), 0, "release after bad composition");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH, &context), 6,
                "compose on a released record");
}

static void check_bad_updates(const uint8_t* good, size_t good_size)
{
    struct {
        const char* what;
        unsigned sx, ex, sy, ey;
        size_t size;
        unsigned expected;
    } cases[] = {
        {"start x not before end x", 20, 20, 2, 6, HAND_BYTES, 6},
        {"start y after end y", 12, 36, 6, 2, HAND_BYTES, 6},
        {"left of the full-mode columns", 0, 36, 2, 6, HAND_BYTES, 6},
        {"right of the full-mode columns", 12, 48, 2, 6, HAND_BYTES, 6},
        {"below the last row", 12, 36, 2, 10, HAND_BYTES, 6},
        {"23-byte file", 12, 36, 2, 6, 23, 8},
        {"table short", 12, 36, 2, 6, HAND_BYTES - 10, 8},
    };
    size_t k;
    long size;
    uint8_t* after;
    int only_crop = 1;

    expect_code(api.update(12, 36, 2, 6, NULL), 6, "update null path");
    expect_code(api.update(12, 36, 2, 6, "no-such-file.cfg"), 2, "update missing file");
    check(!exists("no-such-file.cfg"), "update does not create a missing file");
    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        write_bytes("update.cfg", good, cases[k].size);
        expect_code(api.update((uint16_t)cases[k].sx, (uint16_t)cases[k].ex, (uint16_t)cases[k].sy,
                               (uint16_t)cases[k].ey, "update.cfg"),
                    cases[k].expected, cases[k].what);
        check(same_file_contents("update.cfg", good, (long)cases[k].size), "%s: file unchanged",
              cases[k].what);
    }

    write_bytes("update.cfg", good, good_size);
    expect_code(api.update(16, 32, 4, 8, "update.cfg"), 0, "update the crop rectangle");
    after = read_file("update.cfg", &size);
    check(after != NULL && size == (long)good_size, "updated file keeps its size");
    if (after != NULL && size == (long)good_size) {
        long i;
        for (i = 0; i < size; ++i)
            if (i < 16 || i >= 24) only_crop &= after[i] == good[i];
        check(only_crop && get16(after + 16) == 16 && get16(after + 18) == 32 && get16(after + 20) == 4 &&
                  get16(after + 22) == 8,
              "update changes exactly the four crop fields");
    }
    free(after);
}

static void check_bad_calibrations(void)
{
    Pairs p;
    int i, shifted, untouched;
    uint8_t* before;
    long before_size;

    good_pairs(&p);
    p.leftCount = 2;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 2 left pairs");
    check(memcmp(p.leftCenter, left_center_points, sizeof left_center_points) == 0,
          "refused calibration leaves the centre points alone");
    good_pairs(&p);
    p.rightCount = 2;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 2 right pairs");
    good_pairs(&p);
    p.leftCount = 11;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 11 left pairs");
    good_pairs(&p);
    expect_code(mark(&p, W, H, NULL), 6, "calibrate with null path");
    good_pairs(&p);
    expect_code(api.markPoint(NULL, p.leftCenter, 8, p.rightCenter, p.right, 8, W, H, "out" SEP "bad.cfg"), 6,
                "calibrate with null left points");
    expect_code(api.markPoint(p.left, p.leftCenter, 8, p.rightCenter, NULL, 8, W, H, "out" SEP "bad.cfg"), 6,
                "calibrate with null right points");
    good_pairs(&p);
    expect_code(mark(&p, 21846, H, "out" SEP "bad.cfg"), 6, "calibrate a panorama wider than 16 bits");
    check(!exists("out" SEP "bad.cfg"), "refused calibrations write no file");

    /* Every left centre point on row 0: the Y column of the left system
     * is zero, so its normal matrix has a zero row. */
    good_pairs(&p);
    for (i = 0; i < PAIRS; ++i) p.leftCenter[i].y = 0;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 4, "calibrate singular left side");
    shifted = untouched = 1;
    for (i = 0; i < PAIRS; ++i) {
        shifted &= p.leftCenter[i].x == left_center_points[i].x + W;
        untouched &= p.rightCenter[i].x == right_center_points[i].x;
    }
    check(shifted && untouched, "singular left: left centre points shifted, right ones not");

    good_pairs(&p);
    for (i = 0; i < PAIRS; ++i) p.rightCenter[i].y = 0;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 4, "calibrate singular right side");
    shifted = 1;
    for (i = 0; i < PAIRS; ++i)
        shifted &= p.leftCenter[i].x == left_center_points[i].x + W &&
                   p.rightCenter[i].x == right_center_points[i].x + W;
    check(shifted, "singular right: both sides' centre points shifted");
    check(!exists("out" SEP "bad.cfg"), "singular systems write no file");

    /* The left image placed 300 columns left of where it belongs never
     * reaches the centre image: coverage fails and an existing file at the
     * target keeps its contents. */
    write_bytes("coverage.cfg", "keep me", 7);
    before = read_file("coverage.cfg", &before_size);
    good_pairs(&p);
    for (i = 0; i < PAIRS; ++i) p.left[i].x -= 300;
    expect_code(mark(&p, W, H, "coverage.cfg"), 5, "calibrate with a left image that misses the centre");
    check(before != NULL && same_file_contents("coverage.cfg", before, before_size),
          "failed calibration keeps the existing file");
    free(before);
}

/* The main run: calibrate, load, compose in both modes, update the crop
 * rectangle and compose again. Outputs go to out/ for the comparison. */
static void run_calibrated_job(void)
{
    Pairs p;
    CombineParam context;
    uint16_t w = 0, h = 0;
    long size;
    uint8_t* file;
    unsigned header[12] = {0};
    int i, t, shifted = 1, strip = 1;
    const int left_centre = blend_centre(left_center_points, PAIRS);
    const int right_centre = blend_centre(right_center_points, PAIRS);
    FILE* full_out = fopen("out" SEP "full.yuv", "wb");
    FILE* crop_out = fopen("out" SEP "crop.yuv", "wb");
    FILE* updated_out = fopen("out" SEP "crop-updated.yuv", "wb");

    check(full_out != NULL && crop_out != NULL && updated_out != NULL, "open output files");
    if (full_out == NULL || crop_out == NULL || updated_out == NULL) return;

    good_pairs(&p);
    expect_code(mark(&p, W, H, "out" SEP "calibrated.cfg"), 0, "calibrate");
    for (i = 0; i < PAIRS; ++i)
        shifted &= p.leftCenter[i].x == left_center_points[i].x + W &&
                   p.rightCenter[i].x == right_center_points[i].x + W &&
                   p.leftCenter[i].y == left_center_points[i].y && p.left[i].x == left_points[i].x;
    check(shifted, "calibration shifts the centre points' x by the width");

    file = read_file("out" SEP "calibrated.cfg", &size);
    check(size == expected_config_size(), "config file of %ld bytes, expected %ld", size,
          expected_config_size());
    if (file != NULL && size >= 24)
        for (i = 0; i < 12; ++i) header[i] = get16(file + 2 * i);
    free(file);
    check(header[0] == MAP_W && header[1] == H, "panorama %ux%u", header[0], header[1]);
    check((int)header[2] == left_centre - 24 && (int)header[3] == left_centre + 24 &&
              (int)header[4] == right_centre - 24 && (int)header[5] == right_centre + 24,
          "blend zones %u..%u and %u..%u, expected %d..%d and %d..%d", header[2], header[3], header[4],
          header[5], left_centre - 24, left_centre + 24, right_centre - 24, right_centre + 24);
    check(header[6] <= W && header[7] >= 2 * W && header[6] % 4 == 0 && header[7] % 4 == 0,
          "full-mode columns %u..%u cover the centre image", header[6], header[7]);
    check(header[8] % 4 == 0 && header[9] % 4 == 0 && header[10] % 4 == 0 && header[11] % 4 == 0 &&
              header[8] < header[9] && header[10] < header[11] && header[11] <= H,
          "crop rectangle %u..%u x %u..%u", header[8], header[9], header[10], header[11]);

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load calibrated config");
    for (t = 0; t < 3; ++t) fill_frame(&frames[t], (uint32_t)(100 + t), W, H);

    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode");
    check(w == header[7] - header[6] && h == H, "full size %ux%u", w, h);
    for (t = 0; t < 3; ++t) {
        const Frame* c = &frames[(t + 1) % 3];
        int x, y;
        expect_code(compose(&frames[t], c, &frames[(t + 2) % 3], W, H, &context), 0, "compose full");
        fwrite(context.output, 1, (size_t)w * h * 3 / 2, full_out);
        /* Between the blend zones the centre frame is copied unchanged. */
        for (y = 0; y < H; ++y)
            for (x = (int)header[3]; x < (int)header[4]; ++x)
                strip &= context.output[y * w + (x - (int)header[6])] == c->y[y * W + (x - W)];
    }
    check(strip, "centre strip copied from the centre frame");

    expect_code(api.setShowMode(1, &context, &w, &h), 0, "cropped mode");
    check(w == header[9] - header[8] && h == header[11] - header[10], "cropped size %ux%u", w, h);
    for (t = 0; t < 3; ++t) {
        expect_code(compose(&frames[t], &frames[(t + 1) % 3], &frames[(t + 2) % 3], W, H, &context), 0,
                    "compose cropped");
        fwrite(context.output, 1, (size_t)w * h * 3 / 2, crop_out);
    }
    expect_code(api.release(&context), 0, "release calibrated");

    /* A narrower rectangle: four columns in from each full-mode end, rows
     * 8 to 56. */
    file = read_file("out" SEP "calibrated.cfg", &size);
    check(file != NULL && write_bytes("out" SEP "updated.cfg", file, (size_t)size), "copy config");
    free(file);
    expect_code(api.update((uint16_t)(header[6] + 4), (uint16_t)(header[7] - 4), 8, 56, "out" SEP "updated.cfg"),
                0, "update crop rectangle");
    expect_code(api.init(&context, "out" SEP "updated.cfg"), 0, "load updated config");
    check(context.cropStartX == header[6] + 4 && context.cropEndX == header[7] - 4 && context.cropStartY == 8 &&
              context.cropEndY == 56,
          "updated rectangle loaded");
    expect_code(api.setShowMode(1, &context, &w, &h), 0, "cropped mode after update");
    check(w == header[7] - header[6] - 8 && h == 48, "updated cropped size %ux%u", w, h);
    for (t = 0; t < 3; ++t) {
        expect_code(compose(&frames[t], &frames[(t + 1) % 3], &frames[(t + 2) % 3], W, H, &context), 0,
                    "compose after update");
        fwrite(context.output, 1, (size_t)w * h * 3 / 2, updated_out);
    }
    expect_code(api.release(&context), 0, "release updated");

    check(fclose(full_out) == 0 && fclose(crop_out) == 0 && fclose(updated_out) == 0, "close outputs");
}

/* The enhanced mode on the calibrated rig: side cameras brighter and
 * darker than the centre, measured once, composed; the frame goes to
 * out/enhanced.yuv for the comparison of the platforms. */
static ZelvoImage image_of(Frame* f)
{
    ZelvoImage image;
    memset(&image, 0, sizeof image);
    image.format = ZELVO_FORMAT_I420;
    image.planes[0] = f->y;
    image.planes[1] = f->u;
    image.planes[2] = f->v;
    image.strides[0] = W;
    image.strides[1] = image.strides[2] = W / 2;
    return image;
}

static void run_enhanced_job(void)
{
    CombineParam context;
    ZelvoEnhanceSettings settings = {ZELVO_ENHANCE_ALL, 0, 0};
    ZelvoCorrections corrections;
    ZelvoImage images[3];
    uint16_t w = 0, h = 0;
    int t, i, flat = 1;
    FILE* out = fopen("out" SEP "enhanced.yuv", "wb");

    check(out != NULL, "open enhanced output");
    if (out == NULL) return;
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load for the enhanced mode");
    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode for the enhanced mode");
    expect_code(api.setEnhancedMode(NULL, &settings), 6, "enhanced mode without a context");
    expect_code(api.getCorrections(&context, &corrections), 6, "corrections before the mode is set");
    expect_code(api.setEnhancedMode(&context, &settings), 0, "enhanced mode on");

    /* A flat scene; the left camera 1.25x brighter and warmer, the right
     * 0.75x and bluer (video range: Y - 16 scaled, 84 -> 105 and 63). */
    fill_flat(&frames[0], 121, 128);
    memset(frames[0].u, 118, sizeof frames[0].u);
    memset(frames[0].v, 140, sizeof frames[0].v);
    fill_flat(&frames[1], 100, 128);
    fill_flat(&frames[2], 79, 128);
    memset(frames[2].u, 136, sizeof frames[2].u);
    memset(frames[2].v, 122, sizeof frames[2].v);
    for (t = 0; t < 3; ++t) images[t] = image_of(&frames[t]);
    expect_code(api.measureExposure(&images[0], &images[1], &images[2], W, H, NULL), 6,
                "measure without a context");
    expect_code(api.measureExposure(&images[0], &images[1], &images[2], W, H, &context), 0, "measure");
    expect_code(api.getCorrections(&context, &corrections), 0, "corrections");
    check(corrections.measurements == 1 && corrections.flags == ZELVO_ENHANCE_ALL, "one measurement");
    check(corrections.left.gain > 0.79f && corrections.left.gain < 0.81f && corrections.right.gain > 1.32f &&
              corrections.right.gain < 1.34f,
          "gains %.3f and %.3f", (double)corrections.left.gain, (double)corrections.right.gain);
    expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose enhanced");
    /* Corrected, the side cameras match the centre wherever they are seen. */
    for (i = 0; i < (int)w * h; ++i) flat &= context.output[i] == 100 || context.output[i] == 0;
    for (i = 0; i < (int)w * h / 2; ++i) flat &= abs((int)context.output[(int)w * h + i] - 128) <= 1;
    check(flat, "corrected frame is flat");
    fwrite(context.output, 1, (size_t)w * h * 3 / 2, out);
    expect_code(api.release(&context), 0, "release enhanced");
    check(fclose(out) == 0, "close enhanced output");
}

/* The background on the calibrated rig: the default and (0, 128, 128) give
 * the exact frame; video black changes exactly its uncovered pixels (luma
 * 0 there, none elsewhere is told apart by the table alone, so every
 * changed byte must have been 0 and become 16), with and without the
 * enhanced mode; the frame goes to out/background.yuv. */
static void run_background_job(void)
{
    static uint8_t exact[MAP_W * H * 3 / 2];
    CombineParam context, empty;
    ZelvoEnhanceSettings settings = {ZELVO_ENHANCE_CHROMA, 0, 0};
    uint16_t w = 0, h = 0;
    size_t bytes, i, changed = 0;
    int t, only_uncovered = 1, pass;
    FILE* out = fopen("out" SEP "background.yuv", "wb");

    check(out != NULL, "open background output");
    if (out == NULL) return;
    memset(&context, 0, sizeof context);
    memset(&empty, 0, sizeof empty);
    expect_code(api.setBackground(NULL, 16, 128, 128), 6, "background without a context");
    expect_code(api.setBackground(&empty, 16, 128, 128), 6, "background without a table");
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load for the background");
    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode for the background");
    bytes = (size_t)w * h * 3 / 2;
    for (t = 0; t < 3; ++t) fill_frame(&frames[t], (uint32_t)(200 + t), W, H);
    for (pass = 0; pass < 2; ++pass) {
        if (pass == 1) expect_code(api.setEnhancedMode(&context, &settings), 0, "enhanced mode under a background");
        expect_code(api.setBackground(&context, 0, 128, 128), 0, "exact background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose exact background");
        memcpy(exact, context.output, bytes);
        expect_code(api.setBackground(&context, 16, 128, 128), 0, "black background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose black background");
        for (i = 0; i < bytes; ++i) {
            if (context.output[i] == exact[i]) continue;
            ++changed;
            only_uncovered &= i < (size_t)w * h && exact[i] == 0 && context.output[i] == 16;
        }
        if (pass == 0) fwrite(context.output, 1, bytes, out);
        expect_code(api.setBackground(&context, 0, 128, 128), 0, "back to the exact background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose exact again");
        check(memcmp(context.output, exact, bytes) == 0, "the exact background gives the exact frame again");
    }
    check(changed > 0 && only_uncovered, "black changes only uncovered luma (%lu bytes)", (unsigned long)changed);
    expect_code(api.release(&context), 0, "release background");
    check(fclose(out) == 0, "close background output");
}

/* ---- frames described by plane pointers and strides ------------------- */

/* One frame of width x rows in a buffer of its own, laid out as
 * ZelvoImage describes it; every byte outside its rows holds MARKER. */
enum { MARKER = 0xA7 };

typedef struct Described {
    uint8_t* buffer;
    size_t size;
    ZelvoImage image;
    int width, rows;
} Described;

static size_t magnitude(int32_t stride) { return (size_t)(stride < 0 ? -(int64_t)stride : stride); }

static int plane_count(const ZelvoImage* im) { return im->format == ZELVO_FORMAT_NV12 ? 2 : 3; }
static int plane_rows(const Described* d, int i) { return i == 0 ? d->rows : d->rows / 2; }
static size_t row_bytes(const Described* d, int i)
{
    if (i == 0) return (size_t)d->width;
    return d->image.format == ZELVO_FORMAT_NV12 ? (size_t)(2 * (d->width / 2)) : (size_t)(d->width / 2);
}
static uint8_t* row_of(const Described* d, int i, int r)
{
    return d->image.planes[i] + (ptrdiff_t)r * d->image.strides[i];
}

/* Strides of 0 stand for the row bytes; negative ones make a bottom-up
 * plane, whose first row is the last one in the buffer. */
static int describe(Described* d, uint32_t format, int width, int rows, int32_t luma, int32_t chroma)
{
    size_t offsets[3], total = 0;
    int i;
    memset(d, 0, sizeof *d);
    d->image.format = format;
    d->width = width;
    d->rows = rows;
    for (i = 0; i < plane_count(&d->image); ++i) {
        int32_t stride = i == 0 ? luma : chroma;
        if (stride == 0) stride = (int32_t)row_bytes(d, i);
        d->image.strides[i] = stride;
        offsets[i] = total;
        total += (size_t)(plane_rows(d, i) - 1) * magnitude(stride) + row_bytes(d, i);
    }
    d->buffer = (uint8_t*)malloc(total);
    if (d->buffer == NULL) return 0;
    d->size = total;
    memset(d->buffer, MARKER, total);
    for (i = 0; i < plane_count(&d->image); ++i)
        d->image.planes[i] = d->buffer + offsets[i] +
                             (d->image.strides[i] < 0 ? (size_t)(plane_rows(d, i) - 1) * magnitude(d->image.strides[i]) : 0);
    return 1;
}

/* Sample k of chroma row r: U (plane 1) or V (plane 2). */
static uint8_t* chroma_at(const Described* d, int uv, int r, int k)
{
    if (d->image.format == ZELVO_FORMAT_NV12) return row_of(d, 1, r) + 2 * k + (uv - 1);
    return row_of(d, uv, r) + k;
}

static void load_packed(Described* d, const Frame* f)
{
    int r, k;
    for (r = 0; r < d->rows; ++r) memcpy(row_of(d, 0, r), f->y + r * d->width, (size_t)d->width);
    for (r = 0; r < d->rows / 2; ++r)
        for (k = 0; k < d->width / 2; ++k) {
            *chroma_at(d, 1, r, k) = f->u[r * (d->width / 2) + k];
            *chroma_at(d, 2, r, k) = f->v[r * (d->width / 2) + k];
        }
}

/* Whether the described rows hold the packed frame of the window (luma at
 * 0, U at n w, V at n w 5/4), and every other byte still the marker. */
static int matches_packed(const Described* d, const uint8_t* packed)
{
    const int w = d->width, n = d->rows, cw = w / 2;
    const size_t luma = (size_t)w * (size_t)n;
    uint8_t* in_row = (uint8_t*)calloc(d->size, 1);
    int ok = in_row != NULL, i, r, k;
    size_t b;
    for (r = 0; ok && r < n; ++r) ok = memcmp(row_of(d, 0, r), packed + (size_t)r * (size_t)w, (size_t)w) == 0;
    for (r = 0; ok && r < n / 2; ++r)
        for (k = 0; ok && k < cw; ++k)
            ok = *chroma_at(d, 1, r, k) == packed[luma + (size_t)(r * cw + k)] &&
                 *chroma_at(d, 2, r, k) == packed[luma * 5 / 4 + (size_t)(r * cw + k)];
    for (i = 0; ok && i < plane_count(&d->image); ++i)
        for (r = 0; r < plane_rows(d, i); ++r) memset(in_row + (row_of(d, i, r) - d->buffer), 1, row_bytes(d, i));
    for (b = 0; ok && b < d->size; ++b) ok = in_row[b] || d->buffer[b] == MARKER;
    free(in_row);
    return ok;
}

static void check_image_layout(void)
{
    const size_t p = sizeof(void*);
    check(offsetof(ZelvoImage, format) == 0 && offsetof(ZelvoImage, planes) == p &&
              offsetof(ZelvoImage, strides) == 4 * p && sizeof(ZelvoImage) == (p == 4 ? 28u : 48u),
          "ZelvoImage layout: planes at %u, strides at %u, size %u", (unsigned)offsetof(ZelvoImage, planes),
          (unsigned)offsetof(ZelvoImage, strides), (unsigned)sizeof(ZelvoImage));
}

/* The calibrated rig's frames as capture hands them over (padded I420
 * with an odd stride, bottom-up NV12, padded NV12) composed into padded
 * bottom-up I420 and padded NV12 panoramas, whole and in bands: the values
 * of the packed call, nothing written outside the rows. The whole output
 * buffers, padding included, go to out/ for the comparison between the
 * platforms. */
static void run_described_frames(void)
{
    CombineParam context;
    Described cams[3], out;
    uint16_t w = 0, h = 0;
    const uint32_t formats[2] = {ZELVO_FORMAT_I420, ZELVO_FORMAT_NV12};
    const int32_t out_strides[2][2] = {{-(W * 3 + 5), -(W * 3 / 2 + 3)}, {W * 3 + 64, -(W * 3 + 64)}};
    FILE* file = fopen("out" SEP "described.bin", "wb");
    int mode, t, o, b, ok;

    check(file != NULL, "open out" SEP "described.bin");
    if (file == NULL) return;
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load calibrated config for described frames");
    ok = describe(&cams[0], ZELVO_FORMAT_I420, W, H, W + 35, W / 2 + 7) &&
         describe(&cams[1], ZELVO_FORMAT_NV12, W, H, -W, -W) &&
         describe(&cams[2], ZELVO_FORMAT_NV12, W, H, W + 64, W + 64);
    check(ok, "camera buffers");
    for (t = 0; ok && t < 3; ++t) load_packed(&cams[t], &frames[t]);
    for (mode = 0; ok && mode < 2; ++mode) {
        expect_code(api.setShowMode((uint8_t)mode, &context, &w, &h), 0, "mode for described frames");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "packed reference");
        for (o = 0; o < 2; ++o) {
            char what[96];
            if (!describe(&out, formats[o], w, h, out_strides[o][0], out_strides[o][1])) {
                check(0, "output buffer");
                break;
            }
            snprintf(what, sizeof what, "mode %d, %s output", mode, o == 0 ? "bottom-up I420" : "NV12");
            expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535,
                                         &context),
                        0, what);
            check(matches_packed(&out, context.output), "%s: the packed call's values, padding untouched", what);
            fwrite(out.buffer, 1, out.size, file);
            memset(out.buffer, MARKER, out.size);
            for (b = 0; b < h; b += 8)
                expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &out.image,
                                             (uint16_t)b, 8, &context),
                            0, "band");
            check(matches_packed(&out, context.output), "%s in bands of 8 rows", what);
            free(out.buffer);
        }
    }

    /* Refused: each gives 6 and writes nothing. */
    if (ok && describe(&out, ZELVO_FORMAT_NV12, w, h, 0, 0)) {
        ZelvoImage bad = cams[0].image;
        expect_code(api.composeImage(NULL, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "null camera descriptor");
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, NULL, 0, 65535, &context),
                    6, "null output descriptor");
        bad.format = 7;
        expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "unknown format");
        bad = cams[0].image;
        bad.strides[0] = -(W - 1);
        expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "luma stride below the width");
        bad = cams[0].image;
        bad.planes[2] = NULL;
        expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "null V plane");
        if (sizeof(void*) == 4) {
            /* Rows beyond the 32-bit address range, which cannot exist. */
            bad = cams[0].image;
            bad.strides[0] = INT32_MIN;
            expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context),
                        6, "stride of INT32_MIN on 32 bits");
        }
        bad = out.image;
        bad.strides[1] = w - 1;
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &bad, 0, 65535, &context),
                    6, "output chroma stride below the width");
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &out.image, 1, 2, &context),
                    6, "odd first row");
        {
            size_t i;
            int untouched = 1;
            for (i = 0; i < out.size; ++i) untouched &= out.buffer[i] == MARKER;
            check(untouched, "refused calls write nothing");
        }
        free(out.buffer);
    }
    for (t = 0; t < 3; ++t) free(cams[t].buffer);
    expect_code(api.release(&context), 0, "release after described frames");
    check(fclose(file) == 0, "close out" SEP "described.bin");
}

/* The directory fallback of config creation with the platform's own
 * separator: one missing level is made, two are not. */
static void check_directory_fallback(void)
{
    Pairs p;
    good_pairs(&p);
    check(make_dir("d1"), "make d1");
    expect_code(mark(&p, W, H, "d1" SEP "s" SEP "c.cfg"), 0, "calibrate into d1" SEP "s (d1 exists)");
    check(is_dir("d1" SEP "s") && exists("d1" SEP "s" SEP "c.cfg"), "d1" SEP "s made and file written");
    check(count_entries("d1" SEP "s") == 1, "no temporary file left in d1" SEP "s");

    good_pairs(&p);
    expect_code(mark(&p, W, H, "d2" SEP "s" SEP "c.cfg"), 2, "calibrate into d2" SEP "s (d2 missing)");
    check(!exists("d2"), "nothing made when d2 is missing");

    /* A bare name that cannot be created, since a folder has it. */
    check(make_dir("taken"), "make taken");
    good_pairs(&p);
    expect_code(mark(&p, W, H, "taken"), 2, "calibrate onto a folder's name");
    check(is_dir("taken") && count_entries("taken") == 0, "folder in the way untouched");

    /* A directory part too long for the directory buffer. */
    {
        char path[400];
        memset(path, 'x', 300);
        snprintf(path + 300, sizeof path - 300, SEP "c.cfg");
        good_pairs(&p);
        expect_code(mark(&p, W, H, path), 2, "calibrate below a 300-character folder name");
    }
}

#if defined(_WIN32)
/* Windows paths: the last backslash names the directory part even when a
 * forward slash follows it, and a read-only file is never replaced. */
static void check_windows_paths(void)
{
    Pairs p;
    static const char old[] = "old contents";
    const int entries_before = count_entries(".");

    check(make_dir("w1"), "make w1");
    good_pairs(&p);
    expect_code(mark(&p, W, H, "w1/a\\c.cfg"), 0, "calibrate into w1/a\\c.cfg");
    check(is_dir("w1\\a") && exists("w1\\a\\c.cfg"), "w1/a made, file written there");

    /* w2\a/c.cfg: the directory part is w2, which exists, so nothing can
     * be made and the file cannot be created. */
    check(make_dir("w2"), "make w2");
    good_pairs(&p);
    expect_code(mark(&p, W, H, "w2\\a/c.cfg"), 2, "calibrate into w2\\a/c.cfg (w2 exists)");
    check(!exists("w2\\a") && count_entries("w2") == 0, "w2\\a not made");

    /* w3\a/c.cfg with w3 missing: w3 is made, w3\a still is not, so the
     * file cannot be created; the new folder stays. */
    good_pairs(&p);
    expect_code(mark(&p, W, H, "w3\\a/c.cfg"), 2, "calibrate into w3\\a/c.cfg (w3 missing)");
    check(is_dir("w3") && !exists("w3\\a"), "w3 made, w3\\a not");

    /* A read-only config file in an existing folder. */
    check(make_dir("ro") && write_bytes("ro\\c.cfg", old, sizeof old), "make ro\\c.cfg");
    check(SetFileAttributesA("ro\\c.cfg", FILE_ATTRIBUTE_READONLY) != 0, "make ro\\c.cfg read-only");
    good_pairs(&p);
    expect_code(mark(&p, W, H, "ro\\c.cfg"), 2, "calibrate onto a read-only file");
    check(same_file_contents("ro\\c.cfg", (const uint8_t*)old, sizeof old), "read-only file unchanged");
    check(count_entries("ro") == 1, "no temporary file left beside the read-only file");
    /* Windows refuses to open a read-only file for writing; Wine run by
     * root does not (it relies on the Unix permissions, which root
     * bypasses), so the update is checked only where the refusal holds. */
    {
        FILE* probe = fopen("ro\\c.cfg", "rb+");
        if (probe == NULL)
            expect_code(api.update(16, 32, 4, 8, "ro\\c.cfg"), 2, "update a read-only file");
        else {
            fclose(probe);
            printf("note: read-only files can be opened for writing here; update check skipped\n");
        }
    }
    SetFileAttributesA("ro\\c.cfg", FILE_ATTRIBUTE_NORMAL);

    /* A writable file is replaced, through a backslash path. */
    good_pairs(&p);
    write_bytes("ro\\c.cfg", old, sizeof old);
    expect_code(mark(&p, W, H, "ro\\c.cfg"), 0, "calibrate over an existing file");
    {
        long size;
        uint8_t* bytes = read_file("ro\\c.cfg", &size);
        long golden_size;
        uint8_t* golden = read_file("out\\calibrated.cfg", &golden_size);
        check(bytes != NULL && golden != NULL && size == golden_size &&
                  memcmp(bytes, golden, (size_t)size) == 0,
              "replaced file equals the calibrated one");
        free(bytes);
        free(golden);
    }
    check(count_entries("ro") == 1, "no temporary file left after replacing");
    check(count_entries(".") == entries_before + 4, "only w1, w2, w3 and ro added to the work folder");
}
#endif

#if defined(_WIN32) && defined(__i386__)
/* Hosts built with other compilers only keep the stack 4-byte aligned on
 * 32-bit Windows. Calls fn with up to twelve 32-bit arguments (cdecl: the
 * callee ignores any beyond its own) and the stack pointer 4 bytes off the
 * 16-byte grid at the call, so code in the DLL that assumed 16-byte
 * alignment would fault on its aligned spills. */
static uint8_t call_misaligned(void (*fn)(void), const uint32_t args[12])
{
    uint32_t result;
    __asm__ volatile(
        "mov %%esp, %%edi\n\t"
        "and $-16, %%esp\n\t"
        "sub $52, %%esp\n\t"
        "mov 0(%%esi), %%eax\n\tmov %%eax, 0(%%esp)\n\t"
        "mov 4(%%esi), %%eax\n\tmov %%eax, 4(%%esp)\n\t"
        "mov 8(%%esi), %%eax\n\tmov %%eax, 8(%%esp)\n\t"
        "mov 12(%%esi), %%eax\n\tmov %%eax, 12(%%esp)\n\t"
        "mov 16(%%esi), %%eax\n\tmov %%eax, 16(%%esp)\n\t"
        "mov 20(%%esi), %%eax\n\tmov %%eax, 20(%%esp)\n\t"
        "mov 24(%%esi), %%eax\n\tmov %%eax, 24(%%esp)\n\t"
        "mov 28(%%esi), %%eax\n\tmov %%eax, 28(%%esp)\n\t"
        "mov 32(%%esi), %%eax\n\tmov %%eax, 32(%%esp)\n\t"
        "mov 36(%%esi), %%eax\n\tmov %%eax, 36(%%esp)\n\t"
        "mov 40(%%esi), %%eax\n\tmov %%eax, 40(%%esp)\n\t"
        "mov 44(%%esi), %%eax\n\tmov %%eax, 44(%%esp)\n\t"
        "call *%%ebx\n\t"
        "mov %%edi, %%esp\n\t"
        : "=a"(result)
        : "S"(args), "b"(fn)
        : "ecx", "edx", "edi", "memory", "cc");
    return (uint8_t)result;
}

#define WORD(p) ((uint32_t)(uintptr_t)(p))

/* Calibration and composition called that way give the same results. */
static void check_misaligned_stack(void)
{
    Pairs p;
    CombineParam context;
    uint16_t w = 0, h = 0;
    long size, golden_size;
    uint8_t *bytes, *golden, *aligned_frame;
    const Frame *l = &frames[0], *c = &frames[1], *r = &frames[2];

    good_pairs(&p);
    {
        const uint32_t args[12] = {WORD(p.left), WORD(p.leftCenter), (uint32_t)p.leftCount,
                                   WORD(p.rightCenter), WORD(p.right), (uint32_t)p.rightCount,
                                   W, H, WORD("misaligned.cfg"), 0, 0, 0};
        expect_code(call_misaligned((void (*)(void))api.markPoint, args), 0, "calibrate, stack off 16");
    }
    bytes = read_file("misaligned.cfg", &size);
    golden = read_file("out\\calibrated.cfg", &golden_size);
    check(bytes != NULL && golden != NULL && size == golden_size && memcmp(bytes, golden, (size_t)size) == 0,
          "calibration with the stack off 16 gives the same file");
    free(bytes);
    free(golden);

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out\\calibrated.cfg"), 0, "load for misaligned composition");
    api.setShowMode(0, &context, &w, &h);
    if (context.output == NULL) return;
    expect_code(compose(l, c, r, W, H, &context), 0, "compose, aligned stack");
    aligned_frame = (uint8_t*)malloc((size_t)w * h * 3 / 2);
    if (aligned_frame != NULL) {
        const uint32_t args[12] = {WORD(l->y), WORD(l->u), WORD(l->v), WORD(c->y), WORD(c->u), WORD(c->v),
                                   WORD(r->y), WORD(r->u), WORD(r->v), W, H, WORD(&context)};
        memcpy(aligned_frame, context.output, (size_t)w * h * 3 / 2);
        memset(context.output, 0, (size_t)w * h * 3 / 2);
        expect_code(call_misaligned((void (*)(void))api.compose, args), 0, "compose, stack off 16");
        check(memcmp(aligned_frame, context.output, (size_t)w * h * 3 / 2) == 0,
              "composition with the stack off 16 gives the same frame");
        free(aligned_frame);
    }
    api.release(&context);
}
#endif

/* ---- main ------------------------------------------------------------ */

static int load_library(const char* path)
{
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
#define RESOLVE(field, type, name) (api.field = (type)(void (*)(void))GetProcAddress(module, name))
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#define RESOLVE(field, type, name) (*(void**)&api.field = dlsym(module, name))
#endif
    int complete;
    if (module == NULL) {
        printf("FAIL: cannot load %s\n", path);
        return 0;
    }
    RESOLVE(init, InitCombineParamFn, "Zelvo_InitCombineParam");
    RESOLVE(setShowMode, SetShowModeFn, "Zelvo_SetShowMode");
    RESOLVE(release, ReleaseRCFn, "Zelvo_ReleaseRC");
    RESOLVE(getVer, GetVerFn, "Zelvo_Get_Ver");
    RESOLVE(compose, GetCombineImageFn, "Zelvo_GetCombineImage");
    RESOLVE(composeImage, ComposeImageFn, "Zelvo_ComposeImage");
    RESOLVE(markPoint, MarkPointFn, "Zelvo_MarkPoint");
    RESOLVE(update, UpdateConfigFileFn, "Zelvo_UpdateConfigFile");
    RESOLVE(setEnhancedMode, SetEnhancedModeFn, "Zelvo_SetEnhancedMode");
    RESOLVE(measureExposure, MeasureExposureFn, "Zelvo_MeasureExposure");
    RESOLVE(getCorrections, GetCorrectionsFn, "Zelvo_GetCorrections");
    RESOLVE(setBackground, SetBackgroundFn, "Zelvo_SetBackground");
    RESOLVE(resultText, ResultTextFn, "Zelvo_ResultText");
    complete = api.init && api.setShowMode && api.release && api.getVer && api.compose && api.composeImage &&
               api.markPoint && api.update && api.setEnhancedMode && api.measureExposure && api.getCorrections &&
               api.setBackground &&
               api.resultText;
    check(complete, "every function resolved by name");
#if defined(_WIN32)
    check(GetProcAddress(module, "_Zelvo_Get_Ver") == NULL && GetProcAddress(module, "DllMain") == NULL,
          "no decorated or extra names exported");
#endif
    return complete;
}

static int change_dir(const char* path)
{
#if defined(_WIN32)
    return _chdir(path) == 0;
#else
    return chdir(path) == 0;
#endif
}

int main(int argc, char** argv)
{
    static uint8_t hand[HAND_BYTES];
    size_t hand_size;

    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY WORKDIR\n", argv[0]);
        return 2;
    }
    if (!load_library(argv[1]) || !change_dir(argv[2]) || count_entries(".") != 0) {
        printf("FAIL: setup (library %s, empty work folder %s)\n", argv[1], argv[2]);
        printf(PLATFORM_NAME ": %d passed, %d failed\n", passed, failed + 1);
        return 1;
    }
    check(make_dir("out"), "make out");
    hand_size = hand_config(hand);
    check(hand_size == HAND_BYTES && write_bytes("hand.cfg", hand, hand_size), "write hand.cfg");

    check_layout();
    check_image_layout();
    check_version();
    check_result_texts();
    check_hand_config();
    check_bad_loads(hand, hand_size);
    check_bad_compose();
    check_bad_updates(hand, hand_size);
    check_bad_calibrations();
    run_calibrated_job();
    run_enhanced_job();
    run_background_job();
    run_described_frames();
    check_directory_fallback();
#if defined(_WIN32)
    check_windows_paths();
#endif
#if defined(_WIN32) && defined(__i386__)
    check_misaligned_stack();
#endif

    printf(PLATFORM_NAME ": %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
