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
/* A string literal, not a character, so that it joins with its neighbours when compiled: "out" SEP
   "full.yuv" becomes one path. It therefore works only between literals, not with a path built at
   run time. */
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
/* Nine plane pointers: Y, U and V of the left, centre and right camera in that order, as compose()
   passes them, then the frame size and the record. The call takes no strides, so the planes are
   read as tightly packed. */
typedef uint8_t(ZELVO_CALL* GetCombineImageFn)(const uint8_t*, const uint8_t*, const uint8_t*,
                                               const uint8_t*, const uint8_t*, const uint8_t*,
                                               const uint8_t*, const uint8_t*, const uint8_t*, uint16_t,
                                               uint16_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* ComposeImageFn)(const ZelvoImage*, const ZelvoImage*, const ZelvoImage*, uint16_t,
                                            uint16_t, ZelvoImage*, uint16_t, uint16_t, CombineParam*);
/* The const qualifiers show which arrays calibration rewrites: both sets of centre points are
   passed as writable, the side cameras' own points are not. check_bad_calibrations and
   run_calibrated_job test exactly that difference. The order is left, left centre, right centre,
   right, so the two sides are not listed symmetrically. */
typedef uint8_t(ZELVO_CALL* MarkPointFn)(const MarkedPoint*, MarkedPoint*, int32_t, MarkedPoint*,
                                         const MarkedPoint*, int32_t, int32_t, int32_t, const char*);
typedef uint8_t(ZELVO_CALL* UpdateConfigFileFn)(uint16_t, uint16_t, uint16_t, uint16_t, const char*);
typedef uint8_t(ZELVO_CALL* SetEnhancedModeFn)(CombineParam*, const ZelvoEnhanceSettings*);
typedef uint8_t(ZELVO_CALL* MeasureExposureFn)(const ZelvoImage*, const ZelvoImage*, const ZelvoImage*, uint16_t,
                                               uint16_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* GetCorrectionsFn)(const CombineParam*, ZelvoCorrections*);
typedef uint8_t(ZELVO_CALL* SetBackgroundFn)(CombineParam*, uint8_t, uint8_t, uint8_t);
typedef const char*(ZELVO_CALL* ResultTextFn)(int);
typedef uint8_t(ZELVO_CALL* CreateRigFn)(const ZelvoRigModel*, const char*);
typedef uint8_t(ZELVO_CALL* GetRigModelFn)(const CombineParam*, ZelvoRigModel*, ZelvoCamera*, uint32_t);
typedef uint8_t(ZELVO_CALL* ComposeRigFn)(const ZelvoImage*, uint32_t, ZelvoImage*, uint16_t, uint16_t,
                                          CombineParam*);
typedef uint8_t(ZELVO_CALL* MeasureRigExposureFn)(const ZelvoImage*, uint32_t, CombineParam*);
typedef uint8_t(ZELVO_CALL* GetRigCorrectionsFn)(const CombineParam*, ZelvoSideCorrection*, uint32_t);

/* The pointer types must match the header's declarations exactly; the
 * functions themselves are never linked. */
#define SAME_TYPE(fn, type) \
    _Static_assert(__builtin_types_compatible_p(__typeof__(&fn), type), #fn " pointer type")
/* The function's name appears only inside __typeof__, which is not evaluated, so no reference
   reaches the linker. A changed parameter or calling convention in the header stops the build
   here, before a call through a wrongly typed pointer could corrupt the stack. Both builtins need
   GCC or a compiler compatible with it. */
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
SAME_TYPE(Zelvo_CreateRig, CreateRigFn);
SAME_TYPE(Zelvo_GetRigModel, GetRigModelFn);
SAME_TYPE(Zelvo_ComposeRig, ComposeRigFn);
SAME_TYPE(Zelvo_MeasureRigExposure, MeasureRigExposureFn);
SAME_TYPE(Zelvo_GetRigCorrections, GetRigCorrectionsFn);

/* One table for the whole program, filled once by load_library. Being static it starts as all null
   pointers, and main stops before the first section unless every field was resolved, so the
   sections call through it without testing. A new export needs a typedef, a SAME_TYPE line, a
   field here, a RESOLVE line and a place in the completeness test. */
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
    CreateRigFn createRig;
    GetRigModelFn getRigModel;
    ComposeRigFn composeRig;
    MeasureRigExposureFn measureRigExposure;
    GetRigCorrectionsFn getRigCorrections;
} api;

/* ---- checks ---------------------------------------------------------- */

static int passed, failed;

/* Counts a check and prints only when it fails. The arguments after the format are evaluated
   before the call even when the check passes, so they must be valid to read in both cases. A
   failure does not stop the program; a section that cannot go on has to return by itself. */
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

/* The library call is written as the first argument, so it runs exactly once, before the
   comparison. Its uint8_t result widens to unsigned without loss, and what is used both as the
   label and as the description of the case. */
static void expect_code(unsigned got, unsigned want, const char* what)
{
    check(got == want, "%s: result %u, expected %u", what, got, want);
}

/* ---- files and folders ----------------------------------------------- */

static int make_dir(const char* path)
{
#if defined(_WIN32)
    /* Makes a single level and fails when the name already exists, so a second run in the same
       folder would report failures here. That is one reason why main insists on an empty work
       folder. */
    return CreateDirectoryA(path, NULL) != 0;
#else
    /* Mode 0777 is narrowed by the process's umask. As on Windows, an existing name or a missing
       parent gives 0. */
    return mkdir(path, 0777) == 0;
#endif
}

static int is_dir(const char* path)
{
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(path);
    /* INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would make a missing
       path look like a folder. The first comparison has to come before the bit test. */
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st;
    /* st is filled only when stat succeeds, so the return value is tested before the mode is read. */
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
    /* The result is compared with exact numbers, which is how the sections notice leftover
       temporary files: after a calibration the folder must hold one entry, the config file itself.
       Subfolders count as entries too. */
    int count = 0;
#if defined(_WIN32)
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA found;
    HANDLE search;
    /* FindFirstFileA given a bare folder name would describe the folder itself; the added \* makes
       it list the contents. For "." the pattern becomes ".\*". */
    snprintf(pattern, sizeof pattern, "%s\\*", dir);
    search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    /* FindFirstFileA has already delivered the first entry, so it is counted before FindNextFileA
       replaces it. A while loop that advanced first would lose one entry. */
    do {
        if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) ++count;
    } while (FindNextFileA(search, &found));
    FindClose(search);
#else
    struct dirent* entry;
    DIR* d = opendir(dir);
    if (d == NULL) return -1;
    /* readdir gives NULL at the end of the folder, which ends the loop. The two dot entries are
       skipped, so an empty folder gives 0, distinct from the -1 of one that could not be opened. */
    while ((entry = readdir(d)) != NULL)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
    closedir(d);
#endif
    return count;
}

static int write_bytes(const char* path, const void* bytes, size_t size)
{
    /* Binary mode matters on Windows, where text mode would write a byte of 10 as two bytes and
       break both the config files and the comparison of outputs. An existing file is cut to
       nothing first, so a shorter write leaves no old tail behind. */
    FILE* f = fopen(path, "wb");
    int ok;
    if (f == NULL) return 0;
    /* A size of 0 succeeds, since fwrite then returns 0; the "empty file" case of check_bad_loads
       relies on it. */
    ok = fwrite(bytes, 1, size, f) == size;
    /* fclose stands on the left of && so that the file is closed even after a short write. Its own
       result counts as well, because buffered bytes may reach the disk only at this point. */
    return fclose(f) == 0 && ok;
}

/* Reads a whole file into a new buffer (NULL on failure). */
static uint8_t* read_file(const char* path, long* size)
{
    /* The caller owns the returned buffer and must free it. *size is set to -1 before anything can
       fail and gets the length only at the very end, so a failed read cannot be taken for an empty
       file, which gives a non-null buffer and size 0. */
    FILE* f = fopen(path, "rb");
    uint8_t* bytes;
    long n;
    *size = -1;
    if (f == NULL) return NULL;
    /* The length is found by seeking to the end, and the last seek goes back to the start; without
       it fread would begin at the end and deliver nothing. */
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    /* The extra byte keeps the request above zero. malloc(0) may return NULL, and an empty file
       would then look like a failure. The added byte is not set and is not counted in the size. */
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
    /* The tests run from left to right: memcmp is reached only when the file was read and both
       lengths agree, so it cannot run past either buffer. An unreadable file counts as different. */
    const int same = got != NULL && got_size == size && memcmp(got, bytes, (size_t)size) == 0;
    free(got);
    return same;
}

/* The config files hold 16-bit values low byte first. Building the number from bytes gives the
   same result whatever the byte order or alignment of the machine: bytes 0x80, 0x01 give 0x0180,
   which is 384. */
static unsigned get16(const uint8_t* p) { return (unsigned)p[0] | ((unsigned)p[1] << 8); }

/* The inverse of get16. Bits above the lowest 16 are dropped, so a caller must keep values at
   65535 or below. */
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
/* The expected sizes in later checks follow from these numbers. Full mode covers columns 4 to 44,
   so 40 x 8; the crop covers 12 to 36 and rows 2 to 6, so 24 x 4. The ends are exclusive.
   check_bad_updates picks its refused rectangles just outside the same bounds. */
static const unsigned hand_header[12] = {HMAP_W, HH, 16, 20, 28, 32, 4, 44, 12, 36, 2, 6};

/* Writes the file image into out, which must hold HAND_BYTES, and returns the length. n runs on
   through the header and the table, so main's comparison of the result with HAND_BYTES confirms
   that both were written in full. */
static size_t hand_config(uint8_t* out)
{
    size_t n = 0;
    int i, x, y;
    for (i = 0; i < 12; ++i, n += 2) put16(out + n, hand_header[i]);
    for (y = 0; y < HH; ++y) {
        for (x = 0; x < HMAP_W; ++x) {
            /* Five values per panorama pixel: sample column, sample row, two weights and the valid
               flag. The columns run from 0 to 13 and the rows from 0 to 5, inside a 16 x 8 frame
               even with a neighbour on each side. The first weight steps through 0, 64, 128, 192,
               256, so both extremes occur; the second through 256, 224, 192. */
            const unsigned entry[5] = {(unsigned)(x % (HW - 2)), (unsigned)(y % (HH - 2)),
                                       (unsigned)(64 * (x % 5)), (unsigned)(256 - 32 * (y % 3)), 1};
            for (i = 0; i < 5; ++i, n += 2) put16(out + n, entry[i]);
        }
    }
    return n;
}
/* 24 bytes are the twelve header fields, 10 bytes are one table entry. With 48 x 8 entries that
   makes 24 + 3840 = 3864 bytes. Offsets into the file are worked out from the same two numbers in
   check_bad_loads. */
enum { HAND_BYTES = 24 + 10 * HMAP_W * HH };

/* ---- frames ---------------------------------------------------------- */

enum { W = 128, H = 64, MAP_W = 3 * W };

/* Room for one 128 x 64 frame: 8192 luma bytes and 2048 for each chroma plane. A smaller frame is
   packed at the start of each array with its own width as the row length; a 16 x 8 frame uses the
   first 128, 32 and 32 bytes. */
typedef struct Frame {
    uint8_t y[W * H], u[W * H / 4], v[W * H / 4];
} Frame;

/* Deterministic noise-like content: every byte differs from its
 * neighbours, so a wrong weight or position changes the output. */
static void fill_frame(Frame* f, uint32_t seed, int w, int h)
{
    /* Unsigned arithmetic wraps the same way on both platforms, so one seed gives the same frame
       everywhere. The three shift-and-xor steps would keep a state of zero at zero for ever; the
       added constant keeps seed 0 away from that. */
    uint32_t s = seed * 2654435761u + 12345u;
    int i;
    for (i = 0; i < w * h; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        /* The high byte of the state becomes the sample. Changing the shifts, the byte taken or
           the order of the planes changes the frames, and with them all the files in out/ that are
           composed from them. */
        f->y[i] = (uint8_t)(s >> 24);
    }
    for (i = 0; i < w * h / 4; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        f->u[i] = (uint8_t)(s >> 24);
        /* V takes a different byte of the same state as U, so the two planes differ and a swap of
           U and V shows in the output. */
        f->v[i] = (uint8_t)(s >> 16);
    }
}

/* Fills the arrays to their full 128 x 64 size whatever frame size is composed afterwards, so the
   same call serves the 16 x 8 rig and the larger one. Both chroma planes get the same value;
   run_enhanced_job overwrites them where it needs a tint. */
static void fill_flat(Frame* f, uint8_t luma, uint8_t chroma)
{
    memset(f->y, luma, sizeof f->y);
    memset(f->u, chroma, sizeof f->u);
    memset(f->v, chroma, sizeof f->v);
}

/* A short form of the packed call for frames in the Frame layout. w and h must be the size the
   planes are packed for. The panorama lands in context->output, packed to the size that the last
   setShowMode call reported. */
static uint8_t compose(const Frame* l, const Frame* c, const Frame* r, uint16_t w, uint16_t h,
                       CombineParam* context)
{
    return api.compose(l->y, l->u, l->v, c->y, c->u, c->v, r->y, r->u, r->v, w, h, context);
}

/* Shared by several sections, and their contents carry over. run_described_frames composes the
   noise that run_background_job left here, and check_misaligned_stack uses what the latest section
   stored. Changing the order of the sections therefore changes frames, and with them
   described.bin. */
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

/* Working copies of the marked points, since a calibration call may shift the centre points in
   place. There are ten slots a side, of which good_pairs fills the first eight and leaves the last
   two unset. */
typedef struct Pairs {
    MarkedPoint left[10], leftCenter[10], rightCenter[10], right[10];
    int32_t leftCount, rightCount;
} Pairs;

/* Restores all four point sets and both counts. It has to run before each new calibration: after a
   call that got as far as shifting, the centre points are already 128 higher, and a second call
   would start from wrong columns. */
static void good_pairs(Pairs* p)
{
    memcpy(p->left, left_points, sizeof left_points);
    memcpy(p->leftCenter, left_center_points, sizeof left_center_points);
    memcpy(p->rightCenter, right_center_points, sizeof right_center_points);
    memcpy(p->right, right_points, sizeof right_points);
    p->leftCount = p->rightCount = PAIRS;
}

/* Passes the points in the order the library expects, with the centre points before the side
   points on the right-hand side. p is not const because the centre points can come back changed. */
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
    /* Adding W moves a centre column into the panorama, where the centre image starts at column
       128. The left points sum to 1296, so the mean is 162 and the result 160; the right ones sum
       to 1790, giving 223 and then 220. The constant tables must be passed, not a Pairs after
       calibration, or W would be added twice. */
    int sum = 0, i, mean;
    for (i = 0; i < count; ++i) sum += centre[i].x + W;
    mean = sum / count;
    return mean - mean % 4;
}

/* Header plus one 10-byte entry for each of the 384 x 64 panorama pixels: 24 + 245760 = 245784
   bytes. */
static long expected_config_size(void) { return 24L + 10L * MAP_W * H; }

/* ---- sections -------------------------------------------------------- */

/* The record as a host in another language would declare it: a pointer,
 * twelve 16-bit fields, a pointer and a byte, in natural alignment. */
typedef struct HostCombineParam {
    /* Declared without using the header's own type, so that a change to the record there shows as
       a mismatch in check_layout and does not silently change this copy as well. */
    void* map;
    uint16_t header[12];
    uint8_t* output;
    uint8_t showMode;
} HostCombineParam;

static void check_layout(void)
{
    const size_t p = sizeof(void*);
    /* With 4-byte pointers the fields end up at 0, 4, 28 and 32, and the byte at 32 is padded to a
       size of 36. With 8-byte pointers they are at 0, 8, 32 and 40, padded to 48. */
    const size_t output_at = p == 4 ? 28 : 32, mode_at = p == 4 ? 32 : 40, size = p == 4 ? 36 : 48;
    /* The 16 bytes behind the record act as a guard zone. The union gives byte access to the same
       memory, so both the padding pattern and the exact offset of showMode can be read back. */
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
    /* The record holds 0xC3 in all its bytes at this point, its pointers included, so the load may
       not depend on what a record held before. hand.cfg must already have been written by main. */
    expect_code(api.init((CombineParam*)&raw.record, "hand.cfg"), 0, "load into host's own record");
    for (i = 0; i < 12; ++i)
        check(raw.record.header[i] == hand_header[i], "header field %d read as %u, file has %u", i,
              raw.record.header[i], hand_header[i]);
    check(raw.record.map != NULL && raw.record.output != NULL, "map and output set in host's record");
    check(raw.bytes[mode_at] == 0xC3, "loading leaves showMode alone");
    expect_code(api.setShowMode(1, (CombineParam*)&raw.record, &w, &h), 0, "show mode 1 on host's record");
    /* Reads the mode twice, once at the computed byte offset and once through the field. The two
       agree only if the library and this declaration place it in the same spot. */
    check(raw.bytes[mode_at] == 1 && raw.record.showMode == 1, "showMode written at offset %u",
          (unsigned)mode_at);
    /* Starts at the documented size, so the padding inside the record is not tested, just the 16
       guard bytes after it. &= gathers the results into one check and keeps the count of checks
       independent of the size. */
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
    /* The pattern 0x55 is neither zero nor part of the text, so bytes the library sets can be told
       from bytes it leaves alone. */
    memset(buffer, 0x55, sizeof buffer);
    expect_code(api.getVer(buffer), 0, "version");
    check(strcmp(buffer, "QXTRV200R002B03D022SP18") == 0, "version text '%.40s'", buffer);
    /* The text has 23 characters and its terminator is at index 23, which strcmp has covered.
       Indexes 24 to 39 must be zero and 40 to 63 must still hold the pattern; together these fix
       the written length at 40 bytes. */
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
    /* Starts at -1 and ends at 10, so the numbers on both sides of the known codes are included
       and the fallback text is recorded along with the others: twelve lines in all. */
    for (code = -1; code <= 10; ++code) {
        const char* text = api.resultText(code);
        /* snprintf returns the length the line would need, which can exceed the space left. */
        const int n = snprintf(all + used, sizeof all - used, "%d %s\n", code, text != NULL ? text : "(null)");
        check(text != NULL && n > 0 && (size_t)n < sizeof all - used, "words for code %d", code);
        /* used moves on only when the whole line fitted, so a truncated line is not kept, and the
           size passed to the next snprintf cannot wrap around below zero. */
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

    /* A zeroed record has null pointers, which is the state a released record returns to, so the
       release at the end of a section is accepted even if the load failed. */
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
    /* Cleared over the whole 48 x 8 panorama, 576 bytes, so that values left in the buffer cannot
       pass for composed ones. */
    memset(context.output, 0, (size_t)HMAP_W * HH * 3 / 2);
    expect_code(api.compose(l.y, l.u, l.v, c.y, c.u, c.v, r.y, r.u, r.v, HW, HH, &context), 0,
                "compose flat frames, full mode");
    /* The output is packed to the window, not to the panorama: 40 x 8 gives 320 luma bytes,
       followed directly by 160 chroma bytes. Looking for chroma at 48 x 8 would read the wrong
       place. */
    n = (size_t)w * h;
    for (i = 0; i < n; ++i) flat &= context.output[i] == 90;
    for (i = n; i < n * 3 / 2; ++i) flat &= context.output[i] == 100;
    /* With the same value in all three cameras the result stays at 90 and 100 whatever the
       positions and weights in the table are, provided that the weights of each pixel add up to a
       whole. A rounding loss or a missing share would show here. */
    check(flat, "flat frames give a flat panorama");

    expect_code(api.setShowMode(1, &context, &w, &h), 0, "cropped mode");
    check(w == 24 && h == 4, "cropped size %ux%u, expected 24x4", w, h);
    /* The refused mode is stored in the record all the same, so the call's result must be looked
       at and showMode alone does not prove that a mode is usable. */
    expect_code(api.setShowMode(2, &context, &w, &h), 6, "show mode 2");
    check(context.showMode == 2, "show mode 2 stays stored");
    expect_code(api.release(&context), 0, "release");
    /* A released record may be released again with the same result; check_layout shows that the
       first call leaves both pointers null. */
    expect_code(api.release(&context), 0, "release twice");
}

/* Damaged config files: each one is the hand-made file cut or spoiled. */
static void check_bad_loads(const uint8_t* good, size_t good_size)
{
    /* Expected values are the code for each kind of damage. Entry and field number the table from
       0: field 0 is the sample column, 1 the row, 2 the first weight, 4 the valid flag. The last
       case shows that an out-of-range position matters only in an entry marked valid. */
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

    /* Filled with a recognisable pattern so that the comparison after the null path can show that
       no byte was touched. */
    memset(&context, 0x7E, sizeof context);
    before = context;
    expect_code(api.init(NULL, "hand.cfg"), 6, "load into null record");
    expect_code(api.init(&context, NULL), 6, "load null path");
    check(memcmp(&context, &before, sizeof context) == 0, "null path leaves the record untouched");
    /* The pattern has to go before the next calls: release would otherwise take 0x7E7E... for real
       pointers. */
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "no-such-file.cfg"), 2, "load missing file");
    expect_code(api.release(&context), 0, "release after missing file");

    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        /* Starts again from the undamaged image, so that the spoiling of one case does not leak
           into the next. */
        memcpy(spoiled, good, good_size);
        if (cases[k].entry >= 0) {
            /* 24 skips the header, 10 steps over entries and 2 over fields. Weight 257 in entry 9,
               field 2, goes to byte 24 + 90 + 4 = 118. */
            put16(spoiled + 24 + 10 * cases[k].entry + 2 * cases[k].field, cases[k].value);
            /* The last case clears the valid flag and also puts column 15 into the same entry.
               Without this second change the position would be legal and the case would prove
               nothing about ignored entries. */
            if (cases[k].field == 4) put16(spoiled + 24 + 10 * cases[k].entry, HW - 1);
        }
        /* Writes only the case's size, which is how the short files are cut. When the write fails
           the load is skipped, since it would test the file of the case before. */
        if (!write_bytes("damaged.cfg", spoiled, cases[k].size)) {
            check(0, "cannot write damaged.cfg");
            continue;
        }
        memset(&context, 0, sizeof context);
        expect_code(api.init(&context, "damaged.cfg"), cases[k].expected, cases[k].what);
        /* A failed load must leave the record in a state that can be released, and both pointers
           must be null afterwards. Hosts can then use one clean-up path for both outcomes. */
        expect_code(api.release(&context), 0, "release after damaged load");
        check(context.map == NULL && context.output == NULL, "%s: released", cases[k].what);
    }

    /* w and h are passed without a value, because they are only targets for results. In these
       calls one of the pointers is null, so the call is refused and neither variable is read
       afterwards. */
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
    /* Without a loaded table there is no output buffer, and the memset below would write through a
       null pointer. */
    if (context.output == NULL) return;
    memset(context.output, 0x5A, buffer_size);
    for (k = 0; k < 9; ++k) {
        char what[64];
        /* All nine pointers are set again on each pass, which undoes the null of the pass before.
           Plane k belongs to camera k / 3 and is Y, U or V by k % 3; k = 4 is the centre camera's
           U plane. */
        for (j = 0; j < 9; ++j) planes[j] = j % 3 == 0 ? f.y : j % 3 == 1 ? f.u : f.v;
        planes[k] = NULL;
        snprintf(what, sizeof what, "compose with plane %d null", k + 1);
        expect_code(api.compose(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
                                planes[7], planes[8], HW, HH, &context),
                    6, what);
    }
    /* Frame f is large enough for 18 x 8 and 16 x 10 as well, so even a library that accepted the
       wrong size would read inside the arrays and the failure would show as a result code. */
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH, NULL), 6,
                "compose null record");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW + 2, HH, &context), 6,
                "compose wrong width");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH + 2, &context), 6,
                "compose wrong height");
    /* Runs after all the refused calls, so one look at the buffer covers the null planes and both
       wrong sizes. It must come before release, which gives the buffer up. */
    for (i = 0; i < buffer_size; ++i) unchanged &= context.output[i] == 0x5A;
    check(unchanged, "refused compositions write nothing");
    expect_code(api.release(&context), 0, "release after bad composition");
    expect_code(api.compose(f.y, f.u, f.v, f.y, f.u, f.v, f.y, f.u, f.v, HW, HH, &context), 6,
                "compose on a released record");
}

static void check_bad_updates(const uint8_t* good, size_t good_size)
{
    /* The hand-made file allows columns 4 to 44 and rows 0 to 8. Each of the first five cases
       breaks one bound: start 0 lies below 4, end 48 above 44, end 10 above 8. A damaged file
       gives 8 here, whereas loading the same damage gives 7. */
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
        /* The file is written afresh for each case, as an update works in place. Comparing it
           afterwards with the same leading part of good shows that a refusal changed neither bytes
           nor length. */
        write_bytes("update.cfg", good, cases[k].size);
        expect_code(api.update((uint16_t)cases[k].sx, (uint16_t)cases[k].ex, (uint16_t)cases[k].sy,
                               (uint16_t)cases[k].ey, "update.cfg"),
                    cases[k].expected, cases[k].what);
        check(same_file_contents("update.cfg", good, (long)cases[k].size), "%s: file unchanged",
              cases[k].what);
    }

    write_bytes("update.cfg", good, good_size);
    /* The end row 8 equals the panorama height, which is accepted because ends are exclusive. The
       same call with 10 was refused above. */
    expect_code(api.update(16, 32, 4, 8, "update.cfg"), 0, "update the crop rectangle");
    after = read_file("update.cfg", &size);
    check(after != NULL && size == (long)good_size, "updated file keeps its size");
    if (after != NULL && size == (long)good_size) {
        long i;
        /* The crop rectangle is the last four header fields, numbers 8 to 11, at two bytes each:
           bytes 16 to 23. Everything before and after them, the whole table included, must match
           the old file. */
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
    /* Two pairs are refused. The centre points are compared afterwards because a refusal must come
       before the shift by the width; otherwise a host that corrected its input and tried again
       would start from moved points. */
    p.leftCount = 2;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 2 left pairs");
    check(memcmp(p.leftCenter, left_center_points, sizeof left_center_points) == 0,
          "refused calibration leaves the centre points alone");
    good_pairs(&p);
    p.rightCount = 2;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 2 right pairs");
    good_pairs(&p);
    /* One more than the slots in Pairs, so the count has to be rejected before any point is read. */
    p.leftCount = 11;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 6, "calibrate with 11 left pairs");
    good_pairs(&p);
    expect_code(mark(&p, W, H, NULL), 6, "calibrate with null path");
    good_pairs(&p);
    /* Called directly, since mark() takes its pointers from arrays in the struct and those cannot
       be null. */
    expect_code(api.markPoint(NULL, p.leftCenter, 8, p.rightCenter, p.right, 8, W, H, "out" SEP "bad.cfg"), 6,
                "calibrate with null left points");
    expect_code(api.markPoint(p.left, p.leftCenter, 8, p.rightCenter, NULL, 8, W, H, "out" SEP "bad.cfg"), 6,
                "calibrate with null right points");
    good_pairs(&p);
    /* The panorama is three frames wide: 3 * 21846 = 65538 does not fit the 16-bit width field,
       while 3 * 21845 = 65535 would. */
    expect_code(mark(&p, 21846, H, "out" SEP "bad.cfg"), 6, "calibrate a panorama wider than 16 bits");
    check(!exists("out" SEP "bad.cfg"), "refused calibrations write no file");

    /* Every left centre point on row 0: the Y column of the left system
     * is zero, so its normal matrix has a zero row. */
    good_pairs(&p);
    for (i = 0; i < PAIRS; ++i) p.leftCenter[i].y = 0;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 4, "calibrate singular left side");
    /* One flag per side, set again before use, because the two sides are expected to behave
       differently. Together they fix the order of the work: the left centre points are shifted and
       the left side is solved before the right side is touched. */
    shifted = untouched = 1;
    for (i = 0; i < PAIRS; ++i) {
        shifted &= p.leftCenter[i].x == left_center_points[i].x + W;
        untouched &= p.rightCenter[i].x == right_center_points[i].x;
    }
    check(shifted && untouched, "singular left: left centre points shifted, right ones not");

    good_pairs(&p);
    for (i = 0; i < PAIRS; ++i) p.rightCenter[i].y = 0;
    expect_code(mark(&p, W, H, "out" SEP "bad.cfg"), 4, "calibrate singular right side");
    /* Only the right side is singular here, so the left one has been solved and shifted already.
       By the time the failure is reported both sets of centre points have moved, and the caller
       must restore both before another try. */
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
    /* Only the left camera's own points move; the first goes from column 85 to -215. The fit still
       works, because the points keep their relation to each other, so the failure is code 5 for
       coverage and not code 4 for a singular system. */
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
    /* Zeroed so that an unreadable config file produces failed checks with defined numbers in
       them. */
    unsigned header[12] = {0};
    int i, t, shifted = 1, strip = 1;
    const int left_centre = blend_centre(left_center_points, PAIRS);
    const int right_centre = blend_centre(right_center_points, PAIRS);
    /* The outputs are opened before any work, so a missing out folder is noticed first. They stay
       open across the modes, and each receives three frames one after another without a header
       between them. */
    FILE* full_out = fopen("out" SEP "full.yuv", "wb");
    FILE* crop_out = fopen("out" SEP "crop.yuv", "wb");
    FILE* updated_out = fopen("out" SEP "crop-updated.yuv", "wb");

    check(full_out != NULL && crop_out != NULL && updated_out != NULL, "open output files");
    if (full_out == NULL || crop_out == NULL || updated_out == NULL) return;

    good_pairs(&p);
    /* Writes the file that nearly all later sections load: the enhanced, background and
       described-frame runs, the three-camera part of the rig test, and the Windows comparisons. If
       this call fails, those sections fail as well. */
    expect_code(mark(&p, W, H, "out" SEP "calibrated.cfg"), 0, "calibrate");
    for (i = 0; i < PAIRS; ++i)
        shifted &= p.leftCenter[i].x == left_center_points[i].x + W &&
                   p.rightCenter[i].x == right_center_points[i].x + W &&
                   p.leftCenter[i].y == left_center_points[i].y && p.left[i].x == left_points[i].x;
    check(shifted, "calibration shifts the centre points' x by the width");

    file = read_file("out" SEP "calibrated.cfg", &size);
    check(size == expected_config_size(), "config file of %ld bytes, expected %ld", size,
          expected_config_size());
    /* The header is read only when all of its 24 bytes are there. Field i lies at byte 2 * i, in
       the order of the record's fields. */
    if (file != NULL && size >= 24)
        for (i = 0; i < 12; ++i) header[i] = get16(file + 2 * i);
    free(file);
    check(header[0] == MAP_W && header[1] == H, "panorama %ux%u", header[0], header[1]);
    /* The casts keep the comparison signed, as the expected values are. With the points above the
       zones are 136 to 184 and 196 to 244, which leaves 184 to 196 for the centre camera alone. */
    check((int)header[2] == left_centre - 24 && (int)header[3] == left_centre + 24 &&
              (int)header[4] == right_centre - 24 && (int)header[5] == right_centre + 24,
          "blend zones %u..%u and %u..%u, expected %d..%d and %d..%d", header[2], header[3], header[4],
          header[5], left_centre - 24, left_centre + 24, right_centre - 24, right_centre + 24);
    /* The centre image occupies columns 128 to 256 of the panorama. The full-mode window must
       contain all of them, and its ends must be multiples of 4. */
    check(header[6] <= W && header[7] >= 2 * W && header[6] % 4 == 0 && header[7] % 4 == 0,
          "full-mode columns %u..%u cover the centre image", header[6], header[7]);
    check(header[8] % 4 == 0 && header[9] % 4 == 0 && header[10] % 4 == 0 && header[11] % 4 == 0 &&
              header[8] < header[9] && header[10] < header[11] && header[11] <= H,
          "crop rectangle %u..%u x %u..%u", header[8], header[9], header[10], header[11]);

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load calibrated config");
    /* Seeds 100, 101 and 102 give three different pictures, so a swap of two cameras changes the
       output. */
    for (t = 0; t < 3; ++t) fill_frame(&frames[t], (uint32_t)(100 + t), W, H);

    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode");
    check(w == header[7] - header[6] && h == H, "full size %ux%u", w, h);
    for (t = 0; t < 3; ++t) {
        /* The three frames rotate through the cameras: (0, 1, 2), then (1, 2, 0), then (2, 0, 1).
           Each picture is thus seen by each camera once, without further frames being made. */
        const Frame* c = &frames[(t + 1) % 3];
        /* Two shifts are involved in the strip comparison. Panorama column x is column x -
           header[6] of the window and column x - 128 of the centre frame; x = 184 compares with
           centre column 56. */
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
    /* The cropped window is measured in panorama columns, so its width is the difference of the
       two bounds and does not depend on where full mode starts. */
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
    /* The update edits a file in place, so it is given a copy. calibrated.cfg has to stay as the
       calibration wrote it, because later sections load it and the platforms are compared by it. */
    check(file != NULL && write_bytes("out" SEP "updated.cfg", file, (size_t)size), "copy config");
    free(file);
    expect_code(api.update((uint16_t)(header[6] + 4), (uint16_t)(header[7] - 4), 8, 56, "out" SEP "updated.cfg"),
                0, "update crop rectangle");
    /* The record is loaded again without being cleared first, which works because release has set
       its pointers to null. */
    expect_code(api.init(&context, "out" SEP "updated.cfg"), 0, "load updated config");
    check(context.cropStartX == header[6] + 4 && context.cropEndX == header[7] - 4 && context.cropStartY == 8 &&
              context.cropEndY == 56,
          "updated rectangle loaded");
    expect_code(api.setShowMode(1, &context, &w, &h), 0, "cropped mode after update");
    /* Four columns fewer at each end make the window 8 narrower than full mode, and rows 8 to 56
       make it 48 high. */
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
    /* Describes a Frame without copying it: the planes point into f, which must outlive the
       description. The strides are fixed at 128 and 64, so this suits 128 x 64 frames only;
       packed_i420 takes any size. */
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
    /* Corrections exist only once the enhanced mode has been set on the record, so asking earlier
       is refused. Setting the mode must also come before the measurement. */
    expect_code(api.getCorrections(&context, &corrections), 6, "corrections before the mode is set");
    expect_code(api.setEnhancedMode(&context, &settings), 0, "enhanced mode on");

    /* A flat scene; the left camera 1.25x brighter and warmer, the right
     * 0.75x and bluer (video range: Y - 16 scaled, 84 -> 105 and 63). */
    fill_flat(&frames[0], 121, 128);
    /* Chroma is moved along with the luma: the left camera gets U 118 and V 140, the right one U
       136 and V 122, on either side of the neutral 128. The correction must bring them back to the
       centre's 128. */
    memset(frames[0].u, 118, sizeof frames[0].u);
    memset(frames[0].v, 140, sizeof frames[0].v);
    fill_flat(&frames[1], 100, 128);
    fill_flat(&frames[2], 79, 128);
    memset(frames[2].u, 136, sizeof frames[2].u);
    memset(frames[2].v, 122, sizeof frames[2].v);
    /* The descriptions are made after the frames are filled, though they hold only pointers. The
       measurement reads the frames through them, while compose() below passes the same planes
       directly. */
    for (t = 0; t < 3; ++t) images[t] = image_of(&frames[t]);
    expect_code(api.measureExposure(&images[0], &images[1], &images[2], W, H, NULL), 6,
                "measure without a context");
    expect_code(api.measureExposure(&images[0], &images[1], &images[2], W, H, &context), 0, "measure");
    expect_code(api.getCorrections(&context, &corrections), 0, "corrections");
    check(corrections.measurements == 1 && corrections.flags == ZELVO_ENHANCE_ALL, "one measurement");
    /* The gain brings a side camera's level above 16 to the centre's 84: 84 / 105 = 0.8 on the
       left and 84 / 63 = 1.333 on the right. A margin of about 0.01 allows for rounding. */
    check(corrections.left.gain > 0.79f && corrections.left.gain < 0.81f && corrections.right.gain > 1.32f &&
              corrections.right.gain < 1.34f,
          "gains %.3f and %.3f", (double)corrections.left.gain, (double)corrections.right.gain);
    expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose enhanced");
    /* Corrected, the side cameras match the centre wherever they are seen. */
    for (i = 0; i < (int)w * h; ++i) flat &= context.output[i] == 100 || context.output[i] == 0;
    /* U and V follow the luma without a gap and hold w * h / 2 bytes together, so one loop covers
       both. A difference of 1 is accepted for rounding in the chroma correction. */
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
    /* A copy of the reference frame, sized for the widest possible panorama. It is needed because
       each composition overwrites context.output. */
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
    /* A zeroed record has no table, and the background is refused until a config file has been
       loaded. */
    expect_code(api.setBackground(&empty, 16, 128, 128), 6, "background without a table");
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load for the background");
    expect_code(api.setShowMode(0, &context, &w, &h), 0, "full mode for the background");
    bytes = (size_t)w * h * 3 / 2;
    /* Noise is used because it shows any changed byte. These frames remain in place after this
       section and are composed again by run_described_frames. */
    for (t = 0; t < 3; ++t) fill_frame(&frames[t], (uint32_t)(200 + t), W, H);
    for (pass = 0; pass < 2; ++pass) {
        /* The first pass runs in the plain mode, the second with the enhanced mode on. It is
           switched on once and stays on, so the order of the passes cannot be reversed. */
        if (pass == 1) expect_code(api.setEnhancedMode(&context, &settings), 0, "enhanced mode under a background");
        expect_code(api.setBackground(&context, 0, 128, 128), 0, "exact background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose exact background");
        memcpy(exact, context.output, bytes);
        expect_code(api.setBackground(&context, 16, 128, 128), 0, "black background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose black background");
        for (i = 0; i < bytes; ++i) {
            /* Bytes that agree need no look. A difference is legal only in the luma plane, where
               the exact frame has 0 and the black one 16. The two backgrounds share chroma 128, so
               no chroma byte may differ. */
            if (context.output[i] == exact[i]) continue;
            ++changed;
            only_uncovered &= i < (size_t)w * h && exact[i] == 0 && context.output[i] == 16;
        }
        /* Only the plain pass is kept in the output file; the enhanced pass is covered by the
           checks in memory. */
        if (pass == 0) fwrite(context.output, 1, bytes, out);
        expect_code(api.setBackground(&context, 0, 128, 128), 0, "back to the exact background");
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "compose exact again");
        /* Going back to 0 must undo the black completely, which shows that the background is
           applied in composing and does not alter the loaded table. */
        check(memcmp(context.output, exact, bytes) == 0, "the exact background gives the exact frame again");
    }
    /* The count runs over both passes. It must be above zero, since a background that did nothing
       would satisfy the other condition without having been tested. */
    check(changed > 0 && only_uncovered, "black changes only uncovered luma (%lu bytes)", (unsigned long)changed);
    expect_code(api.release(&context), 0, "release background");
    check(fclose(out) == 0, "close background output");
}

/* ---- frames described by plane pointers and strides ------------------- */

/* One frame of width x rows in a buffer of its own, laid out as
 * ZelvoImage describes it; every byte outside its rows holds MARKER. */
enum { MARKER = 0xA7 };

/* Owns buffer, which the user of the struct frees; the plane pointers in image lead into it and
   become invalid with it. ZelvoImage carries no size, so width and rows are kept beside it for the
   helpers below. */
typedef struct Described {
    uint8_t* buffer;
    size_t size;
    ZelvoImage image;
    int width, rows;
} Described;

/* The step through int64_t is for INT32_MIN, whose negative does not fit in 32 bits. */
static size_t magnitude(int32_t stride) { return (size_t)(stride < 0 ? -(int64_t)stride : stride); }

/* NV12 keeps U and V together in its second plane; I420 has one plane for each. Loops over planes
   must use this count, since the third entry of an NV12 image stays null. */
static int plane_count(const ZelvoImage* im) { return im->format == ZELVO_FORMAT_NV12 ? 2 : 3; }
static int plane_rows(const Described* d, int i) { return i == 0 ? d->rows : d->rows / 2; }
static size_t row_bytes(const Described* d, int i)
{
    /* A chroma row has width / 2 samples. In NV12 each is a U and V pair, so the row takes 2 *
       (width / 2) bytes: 128 for a width of 128, against 64 in I420. This is the data in a row,
       without padding. */
    if (i == 0) return (size_t)d->width;
    return d->image.format == ZELVO_FORMAT_NV12 ? (size_t)(2 * (d->width / 2)) : (size_t)(d->width / 2);
}
static uint8_t* row_of(const Described* d, int i, int r)
{
    /* r counts picture rows from the top. With a negative stride the product moves backwards
       through the buffer, which the signed ptrdiff_t type allows; an unsigned product would not. */
    return d->image.planes[i] + (ptrdiff_t)r * d->image.strides[i];
}

/* Strides of 0 stand for the row bytes; negative ones make a bottom-up
 * plane, whose first row is the last one in the buffer. */
static int describe(Described* d, uint32_t format, int width, int rows, int32_t luma, int32_t chroma)
{
    /* Works in two passes: the first settles strides, offsets and the total size, the second sets
       the pointers, which need the buffer's address. On failure the result is 0 and buffer is
       null, so freeing it does no harm. */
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
        /* The last row of a plane is counted without padding, so the next plane starts right
           behind it. For 128 x 64 I420 with strides 163 and 71 the luma takes 63 * 163 + 128 =
           10397 bytes and each chroma plane 31 * 71 + 64 = 2265, together 14927. */
        total += (size_t)(plane_rows(d, i) - 1) * magnitude(stride) + row_bytes(d, i);
    }
    d->buffer = (uint8_t*)malloc(total);
    if (d->buffer == NULL) return 0;
    d->size = total;
    /* The marker goes in before any picture data, so whatever is later found changed outside the
       rows was written by a composition. */
    memset(d->buffer, MARKER, total);
    for (i = 0; i < plane_count(&d->image); ++i)
        d->image.planes[i] = d->buffer + offsets[i] +
                             (d->image.strides[i] < 0 ? (size_t)(plane_rows(d, i) - 1) * magnitude(d->image.strides[i]) : 0);
    return 1;
}

/* Sample k of chroma row r: U (plane 1) or V (plane 2). */
static uint8_t* chroma_at(const Described* d, int uv, int r, int k)
{
    /* For NV12 both components live in plane 1, with U first. Sample k starts at byte 2 * k, and
       uv - 1 adds 0 for U or 1 for V: V sample 3 is byte 7 of its row. */
    if (d->image.format == ZELVO_FORMAT_NV12) return row_of(d, 1, r) + 2 * k + (uv - 1);
    return row_of(d, uv, r) + k;
}

/* Copies a frame packed at the description's own width, not at the 128 of the Frame type. Going
   through row_of and chroma_at lets the same code fill padded, bottom-up and interleaved layouts,
   while the padding keeps its marker. */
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
    /* A map with one byte per buffer byte, 0 for outside and 1 for inside a row. It is needed
       because picture data may contain the marker value itself, so the value alone cannot tell
       padding from picture. */
    uint8_t* in_row = (uint8_t*)calloc(d->size, 1);
    int ok = in_row != NULL, i, r, k;
    size_t b;
    /* The loops stop as soon as ok is 0, which also covers a failed allocation of the map: nothing
       is then written through the null pointer. */
    for (r = 0; ok && r < n; ++r) ok = memcmp(row_of(d, 0, r), packed + (size_t)r * (size_t)w, (size_t)w) == 0;
    for (r = 0; ok && r < n / 2; ++r)
        for (k = 0; ok && k < cw; ++k)
            ok = *chroma_at(d, 1, r, k) == packed[luma + (size_t)(r * cw + k)] &&
                 *chroma_at(d, 2, r, k) == packed[luma * 5 / 4 + (size_t)(r * cw + k)];
    for (i = 0; ok && i < plane_count(&d->image); ++i)
        for (r = 0; r < plane_rows(d, i); ++r) memset(in_row + (row_of(d, i, r) - d->buffer), 1, row_bytes(d, i));
    /* A byte passes when it belongs to a row, whose contents were compared above, or when it still
       holds the marker. This catches writes between rows and between planes alike. */
    for (b = 0; ok && b < d->size; ++b) ok = in_row[b] || d->buffer[b] == MARKER;
    free(in_row);
    return ok;
}

static void check_image_layout(void)
{
    /* Three pointers and three 32-bit strides follow the format. With 4-byte pointers that is 4 +
       12 + 12 = 28 bytes; with 8-byte pointers the format is padded to 8, and the 44 bytes in use
       are rounded up to 48. */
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
    /* Luma and chroma strides for each output format. They are derived from the 384-column
       panorama, so they are wide enough for both modes' windows. The first pair is bottom-up with
       odd lengths; the second mixes top-down luma with bottom-up chroma, which shows that each
       plane's sign is handled separately. */
    const int32_t out_strides[2][2] = {{-(W * 3 + 5), -(W * 3 / 2 + 3)}, {W * 3 + 64, -(W * 3 + 64)}};
    FILE* file = fopen("out" SEP "described.bin", "wb");
    int mode, t, o, b, ok;

    check(file != NULL, "open out" SEP "described.bin");
    if (file == NULL) return;
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "calibrated.cfg"), 0, "load calibrated config for described frames");
    /* Each camera has a different layout, so a composition that applied one camera's format or
       stride to all would fail. The values come from frames, which run_background_job filled last. */
    ok = describe(&cams[0], ZELVO_FORMAT_I420, W, H, W + 35, W / 2 + 7) &&
         describe(&cams[1], ZELVO_FORMAT_NV12, W, H, -W, -W) &&
         describe(&cams[2], ZELVO_FORMAT_NV12, W, H, W + 64, W + 64);
    check(ok, "camera buffers");
    for (t = 0; ok && t < 3; ++t) load_packed(&cams[t], &frames[t]);
    for (mode = 0; ok && mode < 2; ++mode) {
        expect_code(api.setShowMode((uint8_t)mode, &context, &w, &h), 0, "mode for described frames");
        /* The packed call leaves its result in context.output, which serves as the reference for
           both output formats. The described calls write to out and must leave this buffer alone. */
        expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 0, "packed reference");
        for (o = 0; o < 2; ++o) {
            char what[96];
            if (!describe(&out, formats[o], w, h, out_strides[o][0], out_strides[o][1])) {
                check(0, "output buffer");
                break;
            }
            snprintf(what, sizeof what, "mode %d, %s output", mode, o == 0 ? "bottom-up I420" : "NV12");
            /* Rows are given as a first row and a count. 65535 is more than a window here holds,
               so the call covers all rows from 0 to the end. */
            expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535,
                                         &context),
                        0, what);
            check(matches_packed(&out, context.output), "%s: the packed call's values, padding untouched", what);
            /* Written with its padding, so the comparison between platforms also covers bytes
               outside the picture. This must happen before the buffer is filled with the marker
               again. */
            fwrite(out.buffer, 1, out.size, file);
            /* Without this the bands would be compared with the whole frame just composed, and a
               band that was not written would go unnoticed. */
            memset(out.buffer, MARKER, out.size);
            /* Bands start at multiples of 8, so each start is even as the call requires. When the
               height is not a multiple of 8 the last band asks for more rows than remain; for 44
               rows the one at 40 has 4. */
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
        /* A copy of the first description, made anew before most of the cases, so that each call
           contains one fault and the result can be traced to it. The pixel buffers are shared and
           stay valid. */
        ZelvoImage bad = cams[0].image;
        expect_code(api.composeImage(NULL, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "null camera descriptor");
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, NULL, 0, 65535, &context),
                    6, "null output descriptor");
        bad.format = 7;
        expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context), 6,
                    "unknown format");
        bad = cams[0].image;
        /* The sign gives only the direction, so a stride of -127 is judged by its size and is too
           short for 128 columns. */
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
            /* 63 steps of 2^31 bytes lie far outside what a 32-bit pointer can reach, so the range
               must be worked out in a wider type before any row is read. On 64 bits the case is
               left out. */
            bad.strides[0] = INT32_MIN;
            expect_code(api.composeImage(&bad, &cams[1].image, &cams[2].image, W, H, &out.image, 0, 65535, &context),
                        6, "stride of INT32_MIN on 32 bits");
        }
        bad = out.image;
        /* The NV12 chroma row needs w bytes for its pairs, so w - 1 is one short, though it would
           be ample for an I420 chroma row. */
        bad.strides[1] = w - 1;
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &bad, 0, 65535, &context),
                    6, "output chroma stride below the width");
        /* One chroma row serves two luma rows, so a band starting at row 1 would cut a chroma row
           in half. */
        expect_code(api.composeImage(&cams[0].image, &cams[1].image, &cams[2].image, W, H, &out.image, 1, 2, &context),
                    6, "odd first row");
        {
            size_t i;
            int untouched = 1;
            /* Checks the whole buffer after all refusals. describe() filled it with the marker and
               no successful call has used it since. */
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
    /* The one entry is c.cfg itself. A second one would be a temporary file that the library had
       not removed. */
    check(count_entries("d1" SEP "s") == 1, "no temporary file left in d1" SEP "s");

    good_pairs(&p);
    /* Neither d2 nor d2/s exists. The library makes just the last level, so the attempt fails with
       code 2 and the check after it confirms that no part of the path was created. */
    expect_code(mark(&p, W, H, "d2" SEP "s" SEP "c.cfg"), 2, "calibrate into d2" SEP "s (d2 missing)");
    check(!exists("d2"), "nothing made when d2 is missing");

    /* A bare name that cannot be created, since a folder has it. */
    check(make_dir("taken"), "make taken");
    good_pairs(&p);
    expect_code(mark(&p, W, H, "taken"), 2, "calibrate onto a folder's name");
    /* The name is taken by a folder, so the file cannot replace it. The folder must survive as a
       folder and stay empty, with nothing written into it along the way. */
    check(is_dir("taken") && count_entries("taken") == 0, "folder in the way untouched");

    /* A directory part too long for the directory buffer. */
    {
        char path[400];
        memset(path, 'x', 300);
        /* The first 300 characters have no terminator of their own; this call adds the separator,
           the file name and the final zero. The buffer of 400 leaves room for them. */
        snprintf(path + 300, sizeof path - 300, SEP "c.cfg");
        good_pairs(&p);
        expect_code(mark(&p, W, H, path), 2, "calibrate below a 300-character folder name");
    }
}

/* ---- wide rigs ------------------------------------------------------- */

/* The rig model as a host in another language would declare it: natural
 * alignment, a pointer for the cameras. */
typedef struct HostCamera {
    /* The fields fall on their natural boundaries without gaps: 8 bytes for the sizes and lens, 32
       for the four doubles, 40 for distortion and 72 for rotation, 152 in all on each platform. */
    uint16_t width, height;
    uint32_t lens;
    double fx, fy, cx, cy;
    double distortion[5];
    double rotation[9];
} HostCamera;

typedef struct HostRigModel {
    /* On 64 bits four bytes of padding follow the count, so that the pointer starts at 8. The
       sizes beyond that depend on how the platform aligns doubles; see check_rig_layout. */
    uint32_t cameraCount;
    const void* cameras;
    uint32_t projection;
    uint16_t outputWidth, outputHeight;
    double scale, centreX, centreY;
    uint16_t blendWidth;
} HostRigModel;

/* The documented offsets and sizes (the header asserts them when this
 * file compiles; here they are checked as the program sees them). */
static void check_rig_layout(void)
{
    const size_t p = sizeof(void*);
#if defined(_WIN32)
    /* The fields end at byte 42 with 4-byte pointers. 32-bit Windows aligns doubles to 8 and
       rounds the size up to 48, while 32-bit Linux on x86 aligns them to 4 in a struct and stops
       at 44. The field offsets are the same, since scale falls on 16 either way. */
    const size_t model_size = p == 4 ? 48 : 56;
#else
    const size_t model_size = p == 4 ? 44 : 56;
#endif
    check(sizeof(ZelvoCamera) == 152 && offsetof(ZelvoCamera, lens) == 4 && offsetof(ZelvoCamera, fx) == 8 &&
              offsetof(ZelvoCamera, distortion) == 40 && offsetof(ZelvoCamera, rotation) == 80,
          "ZelvoCamera layout: size %u, distortion at %u, rotation at %u", (unsigned)sizeof(ZelvoCamera),
          (unsigned)offsetof(ZelvoCamera, distortion), (unsigned)offsetof(ZelvoCamera, rotation));
    check(offsetof(ZelvoRigModel, cameras) == p && offsetof(ZelvoRigModel, projection) == 2 * p &&
              offsetof(ZelvoRigModel, outputWidth) == 2 * p + 4 && offsetof(ZelvoRigModel, scale) == 2 * p + 8 &&
              offsetof(ZelvoRigModel, blendWidth) == 2 * p + 32 && sizeof(ZelvoRigModel) == model_size,
          "ZelvoRigModel layout: projection at %u, scale at %u, blendWidth at %u, size %u",
          (unsigned)offsetof(ZelvoRigModel, projection), (unsigned)offsetof(ZelvoRigModel, scale),
          (unsigned)offsetof(ZelvoRigModel, blendWidth), (unsigned)sizeof(ZelvoRigModel));
    check(sizeof(HostCamera) == sizeof(ZelvoCamera) && offsetof(HostCamera, rotation) == offsetof(ZelvoCamera, rotation) &&
              sizeof(HostRigModel) == sizeof(ZelvoRigModel) &&
              offsetof(HostRigModel, scale) == offsetof(ZelvoRigModel, scale) &&
              offsetof(HostRigModel, blendWidth) == offsetof(ZelvoRigModel, blendWidth),
          "host copies of ZelvoCamera and ZelvoRigModel have the header's layout");
}

/* cos and sin of 0.8 as exact doubles, so that no platform's own cos and
 * sin enter the models: the same rig bytes everywhere. */
static const double kCos08 = 0x1.64b6bde719865p-1, kSin08 = 0x1.6f494c2bffecdp-1;

/* A pinhole camera of w x h, focal length 50, turned about the vertical
 * axis by -0.8, 0 or 0.8 radians (turn -1, 0, 1). */
static ZelvoCamera rig_camera(int w, int h, int turn, double k1)
{
    ZelvoCamera c;
    const double s = turn * kSin08, co = turn == 0 ? 1.0 : kCos08;
    memset(&c, 0, sizeof c);
    c.width = (uint16_t)w;
    c.height = (uint16_t)h;
    c.lens = ZELVO_LENS_PINHOLE;
    c.fx = c.fy = 50.0;
    /* The optical centre in pixel coordinates counted from 0 at the first pixel: (64 - 1) / 2 =
       31.5 for a width of 64, halfway between pixels 31 and 32. */
    c.cx = (w - 1) / 2.0;
    c.cy = (h - 1) / 2.0;
    c.distortion[0] = k1;
    /* R maps the camera's axis (sin yaw, 0, cos yaw) to (0, 0, 1); zeros
     * are +0. */
    c.rotation[0] = co;
    /* For turn 0 the expression -s would be -0.0, whose bits differ from +0.0 although the values
       are equal. The rig is compared by its bytes after loading, so the sign of a zero counts. */
    c.rotation[2] = turn == 0 ? 0.0 : -s;
    c.rotation[4] = 1.0;
    c.rotation[6] = turn == 0 ? 0.0 : s;
    c.rotation[8] = co;
    return c;
}

/* The rig of the library's pinned-bytes test: three 64 x 48 cameras 0.8
 * radians apart with barrel distortion (the centre one with tangential
 * terms), a 224 x 48 cylindrical output of scale 50, blend zones of 8. */
static void pinned_rig(ZelvoCamera cams[3], ZelvoRigModel* m)
{
    int i;
    /* Indexes 0, 1 and 2 become turns -1, 0 and 1: left, centre and right. */
    for (i = 0; i < 3; ++i) cams[i] = rig_camera(64, 48, i - 1, -0.2);
    cams[1].distortion[2] = 0.001;
    cams[1].distortion[3] = -0.002;
    memset(m, 0, sizeof *m);
    m->cameraCount = 3;
    /* The model points at the caller's array and does not hold the cameras. cams must stay alive
       and unchanged for as long as m is used, and a copy of the model still refers to the same
       cameras unless it is redirected, as check_bad_rigs does. */
    m->cameras = cams;
    m->projection = ZELVO_PROJECTION_CYLINDRICAL;
    m->outputWidth = 224;
    m->outputHeight = 48;
    m->scale = 50.0;
    m->centreX = 111.5;
    m->centreY = 23.5;
    m->blendWidth = 8;
}

/* Packed I420 camera frames of 64 x 48 from the pinned test's generator. */
enum { RW = 64, RH = 48, RIG_FRAME = RW * RH * 3 / 2 };
/* One camera per row, with the planes packed as Y, U, V: 3072 + 768 + 768 = 4608 bytes. The rig
   sections share these buffers, and each fills them before composing. */
static uint8_t rig_frames[3][RIG_FRAME];

static void fill_rig_frames(uint32_t state)
{
    int i, b;
    for (i = 0; i < 3; ++i)
        for (b = 0; b < RIG_FRAME; ++b) {
            /* The state runs on from one frame into the next, so the three cameras get different
               pictures from one start value. The pinned hash depends on the constants, the order
               of the loops and the start value 12345. */
            state = state * 1664525u + 1013904223u;
            /* The top byte is used because the low bits of a generator of this kind repeat after
               very short periods. */
            rig_frames[i][b] = (uint8_t)(state >> 24);
        }
}

/* Describes a packed buffer in place, for cameras and outputs alike; the caller keeps ownership.
   For 64 x 48 the planes start at 0, 3072 and 3840. The buffer must hold w * h * 3 / 2 bytes. */
static ZelvoImage packed_i420(uint8_t* data, int w, int h)
{
    ZelvoImage image;
    memset(&image, 0, sizeof image);
    image.format = ZELVO_FORMAT_I420;
    image.planes[0] = data;
    image.planes[1] = data + w * h;
    image.planes[2] = data + w * h + (w / 2) * (h / 2);
    image.strides[0] = w;
    image.strides[1] = image.strides[2] = w / 2;
    return image;
}

static uint64_t fnv1a64(const uint8_t* bytes, size_t n)
{
    uint64_t hash = 1469598103934665603ull;
    size_t i;
    /* Xor first, then multiply, with the product wrapping at 64 bits. The order and the start
       value are part of the pinned result, which is compared here and in check_misaligned_stack;
       changing either one invalidates both. */
    for (i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

/* Models the library refuses, each tried over an existing file, which
 * stays as it was, with no temporary file left beside it. */
static void check_bad_rigs(void)
{
    static const uint8_t kept[8] = {'k', 'e', 'e', 'p', ' ', 'm', 'e', '\n'};
    ZelvoCamera cams[3], bad[3];
    ZelvoRigModel model, m;
    int k;
    /* change selects the fault in the switch below and expected is the result code. The first nine
       cases are malformed models and give 6; the last is well formed but cannot cover its share of
       the output and gives 5. */
    struct {
        const char* what;
        int change;
        unsigned expected;
    } cases[] = {
        {"one camera", 0, 6},        {"nine cameras", 1, 6},        {"odd frame width", 2, 6},
        {"odd blend width", 3, 6},   {"unknown lens", 4, 6},        {"zero focal length", 5, 6},
        {"rotation not orthonormal", 6, 6}, {"a mirror for a rotation", 7, 6},
        {"unknown projection", 8, 6}, {"a camera that sees none of the output", 9, 5},
    };

    pinned_rig(cams, &model);
    check(make_dir("rigs") && write_bytes("rigs" SEP "kept.cfg", kept, sizeof kept), "write rigs" SEP "kept.cfg");
    expect_code(api.createRig(NULL, "rigs" SEP "kept.cfg"), 6, "rig from a null model");
    expect_code(api.createRig(&model, NULL), 6, "rig to a null path");
    for (k = 0; k < (int)(sizeof cases / sizeof cases[0]); ++k) {
        /* Both the cameras and the model are copied again for each case, and the copy is pointed
           at bad. Without that redirection the changes to bad would not reach the library. */
        memcpy(bad, cams, sizeof bad);
        m = model;
        m.cameras = bad;
        switch (cases[k].change) {
        case 0: m.cameraCount = 1; break;
        case 1: m.cameraCount = 9; break;
        /* The frames carry chroma at half the width, so an odd width such as 63 is refused. */
        case 2: bad[2].width = 63; break;
        case 3: m.blendWidth = 7; break;
        case 4: bad[0].lens = 2; break;
        case 5: bad[1].fx = 0.0; break;
        /* The centre camera's matrix is the identity, so 1.01 makes its first row longer than 1. */
        case 6: bad[1].rotation[0] = 1.01; break;
        /* The rows are still of unit length and at right angles, but the determinant is -1.
           Orthonormality alone would let this reflection through. */
        case 7: bad[1].rotation[8] = -1.0; break;
        case 8: m.projection = 3; break;
        default: /* the centre camera turned to look backwards */
            /* Signs -1, 1, -1 are a true rotation, half a turn about the vertical axis. The output
               reaches 112 / 50 = 2.24 radians to each side, while this camera looks about 0.57
               radians, before distortion, around 3.14. The two do not meet. */
            memset(bad[1].rotation, 0, sizeof bad[1].rotation);
            bad[1].rotation[0] = -1.0;
            bad[1].rotation[4] = 1.0;
            bad[1].rotation[8] = -1.0;
            break;
        }
        expect_code(api.createRig(&m, "rigs" SEP "kept.cfg"), cases[k].expected, cases[k].what);
    }
    /* Looked at once after all cases: a refusal that had truncated or replaced the file at any
       point would show here. */
    check(same_file_contents("rigs" SEP "kept.cfg", kept, sizeof kept), "refused rigs leave the file as it was");
    check(count_entries("rigs") == 1, "no temporary file left beside a refused rig");
}

/* The pinned rig written, loaded and composed: the library's pinned bytes
 * (the same FNV-1a 64 as its own test), whole and in bands into padded
 * NV12, its model given back bit for bit; the rig file and the frames go
 * to out/ for the comparison of the platforms. */
static void run_pinned_rig(void)
{
    static uint8_t packed[224 * 48 * 3 / 2];
    ZelvoCamera cams[3], back[8];
    ZelvoRigModel model, got;
    union {
        HostRigModel record;
        /* Sixteen guard bytes behind the record, as in check_layout, to catch a library that
           writes a longer model than the host declared. */
        uint8_t bytes[sizeof(HostRigModel) + 16];
    } raw;
    CombineParam context, three;
    ZelvoImage images[3], out;
    Described banded;
    uint16_t w = 0, h = 0;
    long size = 0;
    uint8_t* file;
    int i, band, untouched = 1;

    pinned_rig(cams, &model);
    /* rig.cfg is loaded again by run_rig_exposure and compared by check_misaligned_stack, so this
       section has to run before both. */
    expect_code(api.createRig(&model, "out" SEP "rig.cfg"), 0, "write the pinned rig");
    file = read_file("out" SEP "rig.cfg", &size);
    /* The length is tested before the first 8 bytes are compared. The upper limit shows that the
       file stores the model and not a table: at 10 bytes for each of 224 x 48 pixels a table alone
       would take 107520. */
    check(file != NULL && size > 8 && size < 16384 && memcmp(file, "ZELVORIG", 8) == 0,
          "the rig file starts with ZELVORIG and is small (%ld bytes)", size);
    free(file);

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "rig.cfg"), 0, "load the pinned rig");
    /* The windows are worked out when the file is loaded. The cropped one is 182 - 42 = 140
       columns by 46 - 2 = 44 rows, the size expected further down. */
    check(context.mapWidth == 224 && context.mapHeight == 48 && context.fullStartX == 0 &&
              context.fullEndX == 224 && context.cropStartX == 42 && context.cropEndX == 182 &&
              context.cropStartY == 2 && context.cropEndY == 46,
          "rig windows: full %u..%u, cropped %u..%u x %u..%u", context.fullStartX, context.fullEndX,
          context.cropStartX, context.cropEndX, context.cropStartY, context.cropEndY);
    if (context.output == NULL) {
        api.release(&context);
        return;
    }

    /* Space for two cameras is too little for three, and the call must refuse instead of returning
       a part. */
    expect_code(api.getRigModel(&context, &got, back, 2), 6, "rig model into two cameras");
    memset(&got, 0, sizeof got);
    expect_code(api.getRigModel(NULL, &got, back, 8), 6, "rig model of a null record");
    expect_code(api.getRigModel(&context, &got, back, 8), 0, "rig model");
    /* The cameras pointer that comes back must be the caller's own array, so the returned model
       lives no longer than back does. memcmp covers the three cameras in use; the other five slots
       are not looked at. */
    check(got.cameraCount == 3 && got.cameras == back && got.projection == model.projection &&
              got.outputWidth == 224 && got.outputHeight == 48 && got.scale == model.scale &&
              got.centreX == model.centreX && got.centreY == model.centreY && got.blendWidth == 8 &&
              memcmp(back, cams, sizeof cams) == 0,
          "the rig model comes back bit for bit");
    /* Across the boundary: the library fills a host's own record and
     * writes nothing past it. */
    memset(raw.bytes, 0xC3, sizeof raw.bytes);
    expect_code(api.getRigModel(&context, (ZelvoRigModel*)&raw.record, back, 8), 0, "rig model into host's record");
    check(raw.record.cameraCount == 3 && raw.record.cameras == (const void*)back && raw.record.blendWidth == 8 &&
              raw.record.scale == 50.0,
          "rig model fields where the host expects them");
    /* Begins at the size of the library's type, so padding at the end of the model is not tested. */
    for (i = (int)sizeof(ZelvoRigModel); i < (int)sizeof raw.bytes; ++i) untouched &= raw.bytes[i] == 0xC3;
    check(untouched, "nothing written past the %u-byte rig model", (unsigned)sizeof(ZelvoRigModel));

    expect_code(api.setShowMode(0, &context, &w, &h), 0, "rig full mode");
    check(w == 224 && h == 48, "rig full mode %ux%u, expected 224x48", w, h);
    fill_rig_frames(12345u);
    for (i = 0; i < 3; ++i) images[i] = packed_i420(rig_frames[i], RW, RH);
    /* The output goes to the caller's buffer here. packed has exactly the 16128 bytes of the full
       224 x 48 window. */
    out = packed_i420(packed, 224, 48);
    /* The number of frames must equal the number of cameras in the record; two for a rig of three
       is refused. */
    expect_code(api.composeRig(images, 2, &out, 0, 65535, &context), 6, "rig composed from two frames");
    expect_code(api.composeRig(NULL, 3, &out, 0, 65535, &context), 6, "rig composed from no frames");
    expect_code(api.composeRig(images, 3, &out, 0, 65535, &context), 0, "compose the pinned rig");
    /* The hash is printed as two 32-bit halves because unsigned long has 32 bits on Windows.
       Camera frames, model and composition all feed into the value, so a deliberate change to any
       of them means a new pinned value in both places. */
    check(fnv1a64(packed, sizeof packed) == 0x2720f8c942f06950ull, "pinned rig bytes: FNV-1a %08lx%08lx",
          (unsigned long)(fnv1a64(packed, sizeof packed) >> 32), (unsigned long)(fnv1a64(packed, sizeof packed) & 0xFFFFFFFFu));
    check(write_bytes("out" SEP "rig_full.yuv", packed, sizeof packed), "write rig_full.yuv");
    /* The seed's exports refuse a rig record. */
    expect_code(compose(&frames[0], &frames[1], &frames[2], W, H, &context), 6, "seed composition of a rig record");
    expect_code(api.composeImage(&images[0], &images[1], &images[2], 64, 48, &out, 0, 65535, &context), 6,
                "three-frame composition of a rig record");

    /* Bands of 16 rows into padded NV12: the same values. */
    if (describe(&banded, ZELVO_FORMAT_NV12, 224, 48, 224 + 9, 224 + 6)) {
        /* Three bands of 16 rows make up the 48. The strides of 233 and 230 differ from each other
           and from the width, so using one for the other shows. */
        for (band = 0; band < 3; ++band)
            expect_code(api.composeRig(images, 3, &banded.image, (uint16_t)(16 * band), 16, &context), 0,
                        "rig band into NV12");
        check(matches_packed(&banded, packed), "rig bands into padded NV12 give the whole frame's values");
        free(banded.buffer);
    }
    expect_code(api.setShowMode(1, &context, &w, &h), 0, "rig cropped mode");
    check(w == 140 && h == 44, "rig cropped mode %ux%u, expected 140x44", w, h);
    /* The same buffer is used again for the smaller window, so the full frame has to be written to
       its file and compared with the bands before this point. */
    out = packed_i420(packed, 140, 44);
    expect_code(api.composeRig(images, 3, &out, 0, 65535, &context), 0, "compose the cropped rig");
    check(write_bytes("out" SEP "rig_cropped.yuv", packed, 140 * 44 * 3 / 2), "write rig_cropped.yuv");
    expect_code(api.release(&context), 0, "release the rig");

    /* A three-camera record: Zelvo_ComposeRig gives Zelvo_ComposeImage's
     * bytes, and it has no rig model. */
    memset(&three, 0, sizeof three);
    expect_code(api.init(&three, "out" SEP "calibrated.cfg"), 0, "load the calibrated file for the rig call");
    expect_code(api.getRigModel(&three, &got, back, 8), 6, "rig model of a three-camera record");
    api.setShowMode(0, &three, &w, &h);
    if (three.output != NULL && w > 0) {
        uint8_t* a = (uint8_t*)malloc((size_t)w * h * 3 / 2);
        uint8_t* b = (uint8_t*)malloc((size_t)w * h * 3 / 2);
        ZelvoImage cams3[3], oa, ob;
        for (i = 0; i < 3; ++i) {
            /* Both calls must get the same frames. These stay in the shared array after the
               section ends, and check_misaligned_stack composes from them. */
            fill_frame(&frames[i], (uint32_t)(300 + i), W, H);
            cams3[i] = image_of(&frames[i]);
        }
        if (a != NULL && b != NULL) {
            oa = packed_i420(a, w, h);
            ob = packed_i420(b, w, h);
            /* A known wrong content in b, so that the final comparison cannot succeed unless the
               rig call really wrote the frame. */
            memset(b, 0x5A, (size_t)w * h * 3 / 2);
            expect_code(api.composeImage(&cams3[0], &cams3[1], &cams3[2], W, H, &oa, 0, 65535, &three), 0,
                        "three-camera composition");
            expect_code(api.composeRig(cams3, 2, &ob, 0, 65535, &three), 6, "three-camera record from two frames");
            expect_code(api.composeRig(cams3, 3, &ob, 0, 65535, &three), 0, "three-camera record by the rig call");
            check(memcmp(a, b, (size_t)w * h * 3 / 2) == 0, "the rig call gives the three-camera bytes");
        }
        free(a);
        free(b);
    }
    api.release(&three);
}

/* Two cameras 0.8 radians apart on a 160 x 48 output, in NV12 and
 * bottom-up I420: the same panorama as from packed frames, which goes to
 * out/rig2.yuv. */
static void run_two_camera_rig(void)
{
    static uint8_t packed[160 * 48 * 3 / 2], again[160 * 48 * 3 / 2];
    ZelvoCamera cams[2], back[2];
    ZelvoRigModel model, got;
    CombineParam context;
    ZelvoImage images[2], out;
    Described nv12, flipped;
    Frame f;
    uint16_t w = 0, h = 0;
    int i, r;

    /* The first camera looks straight ahead and the second 0.8 radians to the right, so an even
       number of cameras is tested, with none in the middle. */
    cams[0] = rig_camera(RW, RH, 0, -0.1);
    cams[1] = rig_camera(RW, RH, 1, -0.1);
    memset(&model, 0, sizeof model);
    model.cameraCount = 2;
    model.cameras = cams;
    model.projection = ZELVO_PROJECTION_CYLINDRICAL;
    model.outputWidth = 160;
    model.outputHeight = 48;
    model.scale = 50.0;
    /* With 50 columns per radian, the output's middle at column 79.5 lies 20 columns right of this
       centre: 20 / 50 = 0.4 radians, halfway between the two cameras. */
    model.centreX = 59.5; /* the output's middle looks 0.4 radians right */
    model.centreY = 23.5;
    model.blendWidth = 12;
    expect_code(api.createRig(&model, "out" SEP "rig2.cfg"), 0, "write the two-camera rig");
    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "rig2.cfg"), 0, "load the two-camera rig");
    expect_code(api.getRigModel(&context, &got, back, 2), 0, "two-camera rig model");
    check(got.cameraCount == 2 && back[1].width == RW && back[1].height == RH, "two cameras of 64x48");
    expect_code(api.setShowMode(0, &context, &w, &h), 0, "two-camera full mode");
    check(w == 160 && h == 48, "two-camera window %ux%u", w, h);
    /* packed is sized for exactly 160 x 48. If the load or the mode went wrong, going on could
       write past it or use a record without a table. */
    if (context.output == NULL || w != 160 || h != 48) {
        api.release(&context);
        return;
    }
    fill_rig_frames(777u);
    for (i = 0; i < 2; ++i) images[i] = packed_i420(rig_frames[i], RW, RH);
    out = packed_i420(packed, 160, 48);
    /* This time there is one frame too many, the opposite of the case in run_pinned_rig; both
       directions are refused. */
    expect_code(api.composeRig(images, 3, &out, 0, 65535, &context), 6, "two-camera rig from three frames");
    expect_code(api.composeRig(images, 2, &out, 0, 65535, &context), 0, "compose the two-camera rig");
    check(write_bytes("out" SEP "rig2.yuv", packed, sizeof packed), "write rig2.yuv");

    /* The same frames as NV12 and as bottom-up I420. */
    memset(&f, 0, sizeof f);
    /* The second describe() is not reached when the first fails, and both buffers are freed below
       in either case. Zeroing makes the untouched one a null pointer, which free accepts. */
    memset(&nv12, 0, sizeof nv12);
    memset(&flipped, 0, sizeof flipped);
    if (describe(&nv12, ZELVO_FORMAT_NV12, RW, RH, RW + 4, RW + 2) &&
        describe(&flipped, ZELVO_FORMAT_I420, RW, RH, -(RW + 3), -(RW / 2 + 1))) {
        for (i = 0; i < 2; ++i) {
            Described* d = i == 0 ? &nv12 : &flipped;
            /* Rebuilds the packed frame inside f with rows 64 bytes apart, because load_packed
               steps by the description's width and not by the 128 of the Frame type. */
            for (r = 0; r < RH; ++r) memcpy(f.y + r * RW, rig_frames[i] + r * RW, RW);
            memcpy(f.u, rig_frames[i] + RW * RH, RW * RH / 4);
            memcpy(f.v, rig_frames[i] + RW * RH * 5 / 4, RW * RH / 4);
            load_packed(d, &f);
            /* Replaces the packed description used for the first composition. The pixel values are
               the same, so only the layout differs between the two results. */
            images[i] = d->image;
        }
        /* A second buffer, so that the panorama from the packed frames remains for the comparison. */
        out = packed_i420(again, 160, 48);
        expect_code(api.composeRig(images, 2, &out, 0, 65535, &context), 0, "two-camera rig from NV12 and bottom-up");
        check(memcmp(again, packed, sizeof again) == 0, "NV12 and bottom-up frames give the packed frames' panorama");
    }
    free(nv12.buffer);
    free(flipped.buffer);
    api.release(&context);
}

/* Exposure matching on the pinned rig: flat frames, the side cameras'
 * levels above black 0.8 and 1.25 times the middle one's; one
 * measurement brings them to the middle camera's, and the frame goes to
 * out/rig_exposure.yuv for the comparison of the platforms. */
static void run_rig_exposure(void)
{
    static uint8_t packed[224 * 48 * 3 / 2];
    /* The gain expected for each camera. The frames are made by dividing by it, so the camera with
       gain 0.8 is the brighter one. */
    const double gains[3] = {0.8, 1.0, 1.25};
    ZelvoEnhanceSettings on = {ZELVO_ENHANCE_EXPOSURE, 0, 0}, all = {ZELVO_ENHANCE_ALL, 0, 0};
    ZelvoSideCorrection corrections[3];
    ZelvoImage images[3], out;
    CombineParam context;
    uint16_t w = 0, h = 0;
    int i, flat = 1;

    memset(&context, 0, sizeof context);
    expect_code(api.init(&context, "out" SEP "rig.cfg"), 0, "load the pinned rig for exposure");
    if (context.output == NULL) return;
    api.setShowMode(0, &context, &w, &h);
    for (i = 0; i < 3; ++i) {
        /* Luma 16 + 100 / gain, chroma 128 + 20 / gain and 128 - 24 / gain. */
        memset(rig_frames[i], (int)(16 + 100 / gains[i] + 0.5), RW * RH);
        /* Adding 0.5 before the cast rounds to the nearest whole number. The luma values are 141,
           116 and 96, U is 153, 148 and 144, V is 98, 104 and 109. The distance of chroma from 128
           scales with the same factor as the luma above 16. */
        memset(rig_frames[i] + RW * RH, (int)(128 + 20 / gains[i] + 0.5), RW * RH / 4);
        memset(rig_frames[i] + RW * RH * 5 / 4, (int)(128 - 24 / gains[i] + 0.5), RW * RH / 4);
        images[i] = packed_i420(rig_frames[i], RW, RH);
    }
    expect_code(api.measureRigExposure(images, 3, &context), 6, "rig exposure without the enhanced mode");
    /* A rig takes exposure matching but not the full set of enhancements, and the refusal must
       leave the record usable for the next call. */
    expect_code(api.setEnhancedMode(&context, &all), 6, "every enhancement on a rig");
    expect_code(api.setEnhancedMode(&context, &on), 0, "exposure matching on a rig");
    expect_code(api.measureRigExposure(images, 2, &context), 6, "rig exposure from two frames");
    expect_code(api.measureRigExposure(NULL, 3, &context), 6, "rig exposure from no frames");
    expect_code(api.measureExposure(&images[0], &images[1], &images[2], RW, RH, &context), 6,
                "three-camera measurement on a rig");
    expect_code(api.measureRigExposure(images, 3, &context), 0, "rig exposure");
    expect_code(api.getRigCorrections(&context, corrections, 2), 6, "rig corrections into two");
    expect_code(api.getRigCorrections(&context, corrections, 3), 0, "rig corrections");
    /* Corrections come one per camera in the order of the model, the middle one included, whose
       gain must stay near 1. At least one sample is required too, so a default gain without a
       measurement behind it does not count. */
    for (i = 0; i < 3; ++i)
        check(corrections[i].gain > gains[i] - 0.02 && corrections[i].gain < gains[i] + 0.02 && corrections[i].samples > 0,
              "camera %d: gain %.3f from %u samples, expected %.2f", i, (double)corrections[i].gain,
              (unsigned)corrections[i].samples, gains[i]);
    out = packed_i420(packed, 224, 48);
    expect_code(api.composeRig(images, 3, &out, 0, 65535, &context), 0, "compose the matched rig");
    /* Matched luma is 16 + 100 = 116, give or take 1 for rounding. 16 is accepted for pixels that
       no camera covers; a rig uses video black there, where the three-camera record above has 0. */
    for (i = 0; i < 224 * 48; ++i) flat &= packed[i] == 16 || abs((int)packed[i] - 116) <= 1;
    check(flat, "the matched rig's covered luma is the middle camera's");
    check(write_bytes("out" SEP "rig_exposure.yuv", packed, sizeof packed), "write rig_exposure.yuv");
    expect_code(api.release(&context), 0, "release the matched rig");
    expect_code(api.getRigCorrections(&context, corrections, 3), 6, "rig corrections of a released record");
}

static void run_rig_jobs(void)
{
    /* The refusals come first and use a folder of their own. run_pinned_rig must come before
       run_rig_exposure, which loads the rig.cfg it writes. */
    check_bad_rigs();
    run_pinned_rig();
    run_two_camera_rig();
    run_rig_exposure();
}

#if defined(_WIN32)
/* Windows paths: the last backslash names the directory part even when a
 * forward slash follows it, and a read-only file is never replaced. */
static void check_windows_paths(void)
{
    Pairs p;
    static const char old[] = "old contents";
    /* Earlier sections have already left files and folders here, so the final check compares with
       this count and expects four more: w1, w2, w3 and ro. */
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
        /* Mode "rb+" opens the file for writing without emptying it, so the probe itself changes
           nothing. */
        FILE* probe = fopen("ro\\c.cfg", "rb+");
        if (probe == NULL)
            expect_code(api.update(16, 32, 4, 8, "ro\\c.cfg"), 2, "update a read-only file");
        else {
            fclose(probe);
            printf("note: read-only files can be opened for writing here; update check skipped\n");
        }
    }
    /* The attribute has to go before the next step, which overwrites the file with write_bytes and
       would otherwise fail at the open. */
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
        /* The sizes are compared before memcmp, which then runs over equal lengths. Equality with
           calibrated.cfg also shows that a path with backslashes and an existing target do not
           influence the contents. */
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
    /* The stack pointer is saved in edi, which a cdecl callee must preserve, then rounded down to
       16 and lowered by 52. That leaves it 12 above a multiple of 16 and makes room for the 48
       bytes of arguments. Restoring it from edi afterwards drops the arguments as well. eax, ecx
       and edx may be changed by the callee, so they are listed as output or clobbered. */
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
    /* The functions called return a single byte, which arrives in the lowest part of eax; the rest
       of the register is undefined and must be cut off. */
    return (uint8_t)result;
}

/* Turns a pointer into one stack slot. This fits because the code around it is built only for
   32-bit x86, where a pointer has 32 bits. */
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
        /* Each cdecl argument takes a full 4-byte slot, so even 16-bit parameters are passed as
           whole words. The nine values are in markPoint's order and the zeros fill the fixed
           length of twelve. */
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
        /* Composition needs all twelve slots: nine planes, the two sizes and the record. An export
           with more parameters would require a longer copy in call_misaligned. */
        const uint32_t args[12] = {WORD(l->y), WORD(l->u), WORD(l->v), WORD(c->y), WORD(c->u), WORD(c->v),
                                   WORD(r->y), WORD(r->u), WORD(r->v), W, H, WORD(&context)};
        memcpy(aligned_frame, context.output, (size_t)w * h * 3 / 2);
        /* The reference is copied out first and the buffer then cleared, so the second call has to
           produce the frame anew for the comparison to succeed. */
        memset(context.output, 0, (size_t)w * h * 3 / 2);
        expect_code(call_misaligned((void (*)(void))api.compose, args), 0, "compose, stack off 16");
        check(memcmp(aligned_frame, context.output, (size_t)w * h * 3 / 2) == 0,
              "composition with the stack off 16 gives the same frame");
        free(aligned_frame);
    }
    api.release(&context);

    /* A rig file written and composed that way: the same file, the pinned
     * bytes. */
    {
        static uint8_t packed[224 * 48 * 3 / 2];
        ZelvoCamera cams[3];
        ZelvoRigModel model;
        ZelvoImage images[3], o;
        int i;
        pinned_rig(cams, &model);
        {
            const uint32_t args[12] = {WORD(&model), WORD("misaligned.rig"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            expect_code(call_misaligned((void (*)(void))api.createRig, args), 0, "rig file, stack off 16");
        }
        bytes = read_file("misaligned.rig", &size);
        golden = read_file("out\\rig.cfg", &golden_size);
        check(bytes != NULL && golden != NULL && size == golden_size && memcmp(bytes, golden, (size_t)size) == 0,
              "a rig file written with the stack off 16 is the same file");
        free(bytes);
        free(golden);
        memset(&context, 0, sizeof context);
        expect_code(api.init(&context, "misaligned.rig"), 0, "load the rig for misaligned composition");
        /* The same start value as in run_pinned_rig, and the same rig, so the same hash applies
           without a second composition for reference. */
        fill_rig_frames(12345u);
        for (i = 0; i < 3; ++i) images[i] = packed_i420(rig_frames[i], RW, RH);
        o = packed_i420(packed, 224, 48);
        {
            const uint32_t args[12] = {WORD(images), 3, WORD(&o), 0, 65535, WORD(&context), 0, 0, 0, 0, 0, 0};
            expect_code(call_misaligned((void (*)(void))api.composeRig, args), 0, "rig composition, stack off 16");
        }
        check(fnv1a64(packed, sizeof packed) == 0x2720f8c942f06950ull,
              "rig composition with the stack off 16 gives the pinned bytes");
        api.release(&context);
    }
}
#endif

/* ---- main ------------------------------------------------------------ */

static int load_library(const char* path)
{
#if defined(_WIN32)
    /* The module is kept loaded until the process ends. Unloading it would leave the pointers in
       api pointing at memory that is gone. */
    HMODULE module = LoadLibraryA(path);
/* GetProcAddress returns one general function type. The step through void (*)(void) makes the
   conversion to the real type without GCC's warning about unlike function types. */
#define RESOLVE(field, type, name) (api.field = (type)(void (*)(void))GetProcAddress(module, name))
#else
    /* RTLD_NOW resolves the library's own references at once, so an unmet dependency fails here
       and not in the middle of a test. RTLD_LOCAL keeps its names out of the global scope. */
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
/* dlsym returns an object pointer, and ISO C defines no conversion from that to a function
   pointer. Storing it through a void** is the customary way on POSIX systems. */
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
    RESOLVE(createRig, CreateRigFn, "Zelvo_CreateRig");
    RESOLVE(getRigModel, GetRigModelFn, "Zelvo_GetRigModel");
    RESOLVE(composeRig, ComposeRigFn, "Zelvo_ComposeRig");
    RESOLVE(measureRigExposure, MeasureRigExposureFn, "Zelvo_MeasureRigExposure");
    RESOLVE(getRigCorrections, GetRigCorrectionsFn, "Zelvo_GetRigCorrections");
    /* All lookups are made before any result is examined. One missing name is enough to end the
       run, since the sections call through the table without further tests. */
    complete = api.init && api.setShowMode && api.release && api.getVer && api.compose && api.composeImage &&
               api.markPoint && api.update && api.setEnhancedMode && api.measureExposure && api.getCorrections &&
               api.setBackground && api.resultText && api.createRig && api.getRigModel && api.composeRig &&
               api.measureRigExposure && api.getRigCorrections;
    check(complete, "every function resolved by name");
#if defined(_WIN32)
    /* 32-bit Windows compilers put an underscore before cdecl names, so a host looking for the
       plain name would fail if the decorated one were exported. The test applies on 64 bits as
       well. */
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

    /* Without buffering, lines already printed survive if a call crashes the process, and the last
       message shows how far it came. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY WORKDIR\n", argv[0]);
        return 2;
    }
    /* The order matters: the library is loaded first so that a relative path is taken from the
       starting folder, and the folder is counted after the change into it. An unreadable folder
       gives -1 and is refused like one that is not empty. */
    if (!load_library(argv[1]) || !change_dir(argv[2]) || count_entries(".") != 0) {
        printf("FAIL: setup (library %s, empty work folder %s)\n", argv[1], argv[2]);
        /* The setup failure was printed without check(), so one is added to the count by hand. */
        printf(PLATFORM_NAME ": %d passed, %d failed\n", passed, failed + 1);
        return 1;
    }
    check(make_dir("out"), "make out");
    /* The image in hand stays unchanged for the whole run. check_bad_loads and check_bad_updates
       make their damaged files from it and compare against it. */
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
    /* From here on the order is fixed by the files and frames that sections hand on: this one
       writes calibrated.cfg for those that follow, and run_background_job leaves the frames for
       run_described_frames. */
    run_calibrated_job();
    run_enhanced_job();
    run_background_job();
    run_described_frames();
    check_directory_fallback();
    check_rig_layout();
    run_rig_jobs();
#if defined(_WIN32)
    check_windows_paths();
#endif
#if defined(_WIN32) && defined(__i386__)
    /* Comes last because it compares with calibrated.cfg and rig.cfg, which the calibrated job and
       the rig jobs have written by now. */
    check_misaligned_stack();
#endif

    printf(PLATFORM_NAME ": %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
