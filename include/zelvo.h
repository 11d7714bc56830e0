/*
 * zelvo: three side-by-side camera frames into one panoramic frame.
 *
 * This is the library's only public header. It is valid C (C99 and later)
 * and C++. Every exported function but Zelvo_ResultText (which gives the
 * words for one) returns one unsigned byte result code (ZELVO_OK on
 * success, see the list below); nothing is logged and no exception ever
 * leaves the library.
 *
 * Frames are YUV 4:2:0. Zelvo_GetCombineImage and Zelvo_GetCombineImageRows
 * take planar I420, tightly packed: a luma plane of W x H bytes and two
 * chroma planes of W/2 x H/2 bytes each. Zelvo_ComposeImage takes frames
 * as capture and decode interfaces hand them over (ZelvoImage: I420 or
 * NV12, rows padded or bottom-up) and writes the panorama into the host's
 * frame, with the same values. The panorama is 3W columns wide and H rows
 * high; the centre frame occupies panorama columns W .. 2W-1 unchanged.
 *
 * Threads: the library creates no threads and takes no locks. Calls on
 * different CombineParam records may run at the same time; calls on one
 * record must not overlap. Two calibrations (Zelvo_MarkPoint) must not run
 * at the same time, since they share the two fitted transforms.
 */
#ifndef ZELVO_H
#define ZELVO_H

#include <stddef.h>
#include <stdint.h>

/* ---- export and calling convention ----------------------------------- */

#if defined(_WIN32) || defined(__CYGWIN__)
#  define ZELVO_CALL __cdecl
#  if defined(ZELVO_BUILDING_DLL)
#    define ZELVO_API __declspec(dllexport)
#  elif defined(ZELVO_STATIC)
#    define ZELVO_API
#  else
#    define ZELVO_API __declspec(dllimport)
#  endif
#else
#  define ZELVO_CALL
#  if defined(ZELVO_BUILDING_DLL) && (defined(__GNUC__) || defined(__clang__))
#    define ZELVO_API __attribute__((visibility("default")))
#  else
#    define ZELVO_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------- */

enum {
    ZELVO_OK = 0,                  /* success */
    ZELVO_ERR_NO_BUFFER = 1,       /* Zelvo_Get_Ver was given no buffer */
    ZELVO_ERR_FILE = 2,            /* a file cannot be opened or created, or its directory cannot be created */
    ZELVO_ERR_MEMORY = 3,          /* memory cannot be allocated */
    ZELVO_ERR_SINGULAR = 4,        /* the point pairs of a side give a singular system */
    ZELVO_ERR_COVERAGE = 5,        /* the side images do not reach column W (left) or 2W (right) */
    ZELVO_ERR_ARGUMENT = 6,        /* an argument is missing, inconsistent or out of range */
    ZELVO_ERR_LOAD = 7,            /* loading a config file failed after it was opened */
    ZELVO_ERR_UPDATE_READ = 8,     /* the crop update did not read the header or table completely */
    ZELVO_ERR_UPDATE_WRITE = 9     /* the crop update did not write the file completely */
};

/* The meaning of a result code in words, for tools, logs and hosts in
 * other languages (ctypes, P/Invoke): a static, NUL-terminated English text,
 * never null and never to be freed. Codes other than 0..9 give
 * "unknown result code". */
ZELVO_API const char* ZELVO_CALL Zelvo_ResultText(int code);

/* ---- types ----------------------------------------------------------- */

/* One lookup entry per panorama pixel: where in a side image the pixel is
 * sampled and with which bilinear weights (in 256ths). Column srcX gets
 * weightX, column srcX+1 gets 256-weightX; likewise for the rows. */
typedef struct MapEntry {
    uint16_t srcX;
    uint16_t srcY;
    uint16_t weightX;
    uint16_t weightY;
    uint16_t valid;   /* non-zero when the position lies inside the side image */
} MapEntry;

/* The host's handle on one loaded config file. The host owns the record;
 * the library allocates `map` and `output` in Zelvo_InitCombineParam and
 * frees them in Zelvo_ReleaseRC. End fields are exclusive.
 *
 * The table that `map` points to is read-only once loaded: hosts may read
 * it, but must not change it. Loading also builds, in memory of its own
 * reached from the table, a form of the table that composition reads
 * instead of the entries (at most the table's own size; see
 * docs/PERFORMANCE.md); a changed entry would not reach it. */
typedef struct CombineParam {
    MapEntry* map;            /* mapWidth x mapHeight entries, row-major; read-only */
    uint16_t mapWidth;        /* panorama width, 3W */
    uint16_t mapHeight;       /* panorama height, H */
    uint16_t leftBlendStart;
    uint16_t leftBlendEnd;
    uint16_t rightBlendStart;
    uint16_t rightBlendEnd;
    uint16_t fullStartX;      /* full-mode columns */
    uint16_t fullEndX;
    uint16_t cropStartX;      /* cropped-mode rectangle */
    uint16_t cropEndX;
    uint16_t cropStartY;
    uint16_t cropEndY;
    uint8_t* output;          /* output frame, floor(3 * mapWidth * mapHeight / 2) bytes */
    uint8_t showMode;         /* 0 full mode, any other value cropped mode */
} CombineParam;

/* One marked position in an image's pixel grid. */
typedef struct MarkedPoint {
    int32_t x;
    int32_t y;
} MarkedPoint;

/* Pixel formats of a ZelvoImage. */
enum {
    ZELVO_FORMAT_I420 = 0,   /* three planes: Y, U, V */
    ZELVO_FORMAT_NV12 = 1    /* two planes: Y, then U,V pairs interleaved */
};

/* One 4:2:0 frame as capture and decode interfaces hand it over: plane
 * pointers and the distance in bytes from one row of a plane to the next.
 * Row r of plane i starts at planes[i] + r * strides[i]; a negative stride
 * is a bottom-up image whose first (top) row pointer is given. A frame of
 * width x height has height luma rows of width bytes and height/2 chroma
 * rows (rounded down) of width/2 U or V bytes (I420) or width/2 U,V pairs
 * (NV12); bytes past a row's end (padding) are neither read nor written.
 * NV12 leaves planes[2] and strides[2] unused (planes[2] may be null). */
typedef struct ZelvoImage {
    uint32_t format;      /* ZELVO_FORMAT_I420 or ZELVO_FORMAT_NV12 */
    uint8_t* planes[3];   /* I420: Y, U, V.  NV12: Y, interleaved UV, planes[2] unused */
    int32_t  strides[3];  /* bytes from one row of the plane to the next; may be negative */
} ZelvoImage;

/* The layout is shared with hosts that were built separately: pin it. */
#if defined(__cplusplus)
#  define ZELVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define ZELVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
ZELVO_STATIC_ASSERT(sizeof(MapEntry) == 10, "MapEntry must be 10 bytes");
ZELVO_STATIC_ASSERT(sizeof(MarkedPoint) == 8, "MarkedPoint must be 8 bytes");
ZELVO_STATIC_ASSERT(offsetof(CombineParam, map) == 0, "map at offset 0");
ZELVO_STATIC_ASSERT(offsetof(CombineParam, mapWidth) == sizeof(void*), "header fields follow map");
ZELVO_STATIC_ASSERT(offsetof(CombineParam, cropEndY) == sizeof(void*) + 22, "twelve packed header fields");
ZELVO_STATIC_ASSERT(offsetof(ZelvoImage, planes) == sizeof(void*), "planes follow format");
#if UINTPTR_MAX == 0xFFFFFFFFu
ZELVO_STATIC_ASSERT(offsetof(CombineParam, output) == 28, "32-bit: output at 28");
ZELVO_STATIC_ASSERT(offsetof(CombineParam, showMode) == 32, "32-bit: showMode at 32");
ZELVO_STATIC_ASSERT(sizeof(CombineParam) == 36, "32-bit: CombineParam is 36 bytes");
ZELVO_STATIC_ASSERT(offsetof(ZelvoImage, strides) == 16, "32-bit: strides at 16");
ZELVO_STATIC_ASSERT(sizeof(ZelvoImage) == 28, "32-bit: ZelvoImage is 28 bytes");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
ZELVO_STATIC_ASSERT(offsetof(CombineParam, output) == 32, "64-bit: output at 32");
ZELVO_STATIC_ASSERT(offsetof(CombineParam, showMode) == 40, "64-bit: showMode at 40");
ZELVO_STATIC_ASSERT(sizeof(CombineParam) == 48, "64-bit: CombineParam is 48 bytes");
ZELVO_STATIC_ASSERT(offsetof(ZelvoImage, strides) == 32, "64-bit: strides at 32");
ZELVO_STATIC_ASSERT(sizeof(ZelvoImage) == 48, "64-bit: ZelvoImage is 48 bytes");
#endif

/* ---- combine context ------------------------------------------------- */

/* Loads the config file at configPath into *context and allocates the
 * output buffer. A rig file (Zelvo_CreateRig) loads too: its table is
 * built from its model (see "wide rigs" below; about 0.3 s for a 5760 x
 * 1080 output), mapWidth and mapHeight are the output's size, the blend
 * fields 0, and map points at no entries. A path to a stream that
 * cannot seek (a pipe or FIFO) loads either kind too, told apart by its
 * first bytes: one that starts as a rig file must be one whole. map and
 * output are set to null first; whatever they held
 * before is not released (release a loaded record before loading again).
 * showMode is not touched.
 * Returns 0; 6 context or configPath null (record untouched); 2 the file
 * cannot be opened; 7 the header or table is incomplete, the table is
 * invalid (an entry outside the side frames or a weight above 256) or
 * cannot be allocated, or a rig file is damaged (length, version, CRC or
 * a model Zelvo_CreateRig refuses); 3 the output buffer cannot be allocated (map keeps
 * the table). Clean up a failed load with Zelvo_ReleaseRC. When the memory
 * for the table's composition-ready form cannot be allocated the load
 * still succeeds; composition then gives the same bytes, more slowly. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_InitCombineParam(CombineParam* context, const char* configPath);

/* Stores mode in context->showMode and reports that mode's output size:
 * mode 0 the full-mode columns over all rows, mode 1 the cropped rectangle.
 * Sizes are unsigned 16-bit differences (modulo 65536).
 * Returns 0; 6 a null pointer (nothing changed), or mode neither 0 nor 1
 * (mode stays stored, sizes not written; composition treats it as
 * cropped mode). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_SetShowMode(uint8_t mode, CombineParam* context,
                                                uint16_t* outWidth, uint16_t* outHeight);

/* Frees the record's output buffer and table (with the table's
 * composition-ready form and the library's other state reached from the
 * table, the enhanced mode's) and sets both to null. The
 * header fields and showMode keep their values. Safe to call repeatedly.
 * Returns 0; 6 context null. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_ReleaseRC(CombineParam* context);

/* Zero-fills the first 40 bytes of versionBuffer and copies the version
 * text to its start. Returns 0; 1 versionBuffer null. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_Get_Ver(char* versionBuffer);

/* ---- composition ----------------------------------------------------- */

/* Composes one panoramic frame from the three camera frames into
 * context->output, as a packed I420 frame of the current mode's window
 * (the size Zelvo_SetShowMode reported): luma at 0, U at n*w, V at
 * n*w*5/4. Integer arithmetic only; no allocation; the record is not
 * written. Only the lower 16 bits of width and height are used.
 * Any window inside the table is composed, also one whose bounds are not
 * multiples of 4 or that starts on an odd row (a crop update may store
 * such a rectangle): output chroma sample (cx, cy) comes from panorama
 * column x0 + 2cx of row y0 + 2cy. With an odd row count n the last luma
 * row is written too; the chroma planes have n/2 rows (rounded down).
 * Returns 0 when the frame is written, also for an empty window (nothing
 * written); 6 when a pointer is null, 3*width != mapWidth,
 * height != mapHeight, width is odd, the context holds no buffers, or the
 * window or the blend zones do not fit the table and the centre frame
 * (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCombineImage(
    const uint8_t* leftY, const uint8_t* leftU, const uint8_t* leftV,
    const uint8_t* centerY, const uint8_t* centerU, const uint8_t* centerV,
    const uint8_t* rightY, const uint8_t* rightU, const uint8_t* rightV,
    uint16_t width, uint16_t height, CombineParam* context);

/* Composes only output rows firstRow .. firstRow+rowCount-1 of the current
 * mode's window (n rows, as Zelvo_SetShowMode reported), into the same
 * places of context->output as Zelvo_GetCombineImage, with their chroma
 * rows; every other byte of the buffer is left as it is. Bands that
 * together cover the window's rows, composed in any order and from any
 * number of threads at the same time, give exactly the frame of one
 * Zelvo_GetCombineImage call. This is the supported way to spread one
 * frame over several threads: the library itself still creates no threads
 * and takes no locks, so the host runs the bands and waits for all of them
 * before it reads the frame. Concurrent bands of one record must not
 * overlap, and no other call on the record may run meanwhile.
 * A band starts on a row pair (firstRow even) and ends on one, except that
 * it may end at the window's last row; a band reaching past the window is
 * clipped to it, and a band starting at or past the window's end, or with
 * rowCount 0, writes nothing.
 * Returns 0 when the band is written or empty; 6 for any reason for which
 * Zelvo_GetCombineImage returns 6 (null pointer, sizes, buffers, window or
 * zones that do not fit), an odd firstRow, or a band that ends inside a
 * row pair before the window's end (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCombineImageRows(
    const uint8_t* leftY, const uint8_t* leftU, const uint8_t* leftV,
    const uint8_t* centerY, const uint8_t* centerU, const uint8_t* centerV,
    const uint8_t* rightY, const uint8_t* rightU, const uint8_t* rightV,
    uint16_t width, uint16_t height, uint16_t firstRow, uint16_t rowCount,
    CombineParam* context);

/* Composes rows firstRow .. firstRow+rowCount-1 of the current mode's
 * window from three camera frames described by ZelvoImage records into
 * the host's *output (context->output is not touched). The cameras are
 * width x height frames; *output describes a frame of the window's size
 * (w x n, as Zelvo_SetShowMode reported), whose rows firstRow .. are
 * written with their chroma rows. Each camera may have its own format and
 * strides; the output's format and strides are the host's choice. Every
 * luma and chroma value equals what Zelvo_GetCombineImage writes for the
 * same frames packed as I420 (NV12 holds the same U and V samples,
 * interleaved). Only the described rows are read or written, and padding
 * bytes past a row's end are left as they are; the frames must not
 * overlap the output. Bands follow the rules of Zelvo_GetCombineImageRows
 * (and may run on several threads at once); firstRow 0 with rowCount
 * 65535 composes the whole window. No allocation; the record is not
 * written. Any layout gives the same bytes; the fastest way needs strides
 * of at most 32767 bytes and, for I420 cameras, equal U and V strides.
 * Returns 0 when the rows are written or the band is empty; 6 for every
 * reason for which Zelvo_GetCombineImageRows returns 6 (the context must
 * hold its buffers), a null descriptor or plane (planes[2] of NV12 is not
 * looked at), an unknown format, a stride whose magnitude is smaller
 * than its plane's row bytes, or one whose rows would reach beyond the
 * address range (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_ComposeImage(
    const ZelvoImage* left, const ZelvoImage* centre, const ZelvoImage* right,
    uint16_t width, uint16_t height, ZelvoImage* output,
    uint16_t firstRow, uint16_t rowCount, CombineParam* context);

/* Chooses the bytes of output pixels that no camera covers (a side-region
 * pixel whose table entry is not valid, and a side-region chroma sample
 * whose deciding entry, the one of its column in the upper row of its row
 * pair, is not valid). The default, and (0, 128, 128), give the exact
 * bytes: luma 0, chroma 128. (16, 128, 128) is video black. Applies to
 * every composing call on the record (Zelvo_GetCombineImage,
 * Zelvo_GetCombineImageRows, Zelvo_ComposeImage), every kernel set and
 * banding alike; a pixel the enhanced mode's fill takes from the centre is
 * covered. Only records loaded by Zelvo_InitCombineParam carry the choice;
 * it lasts until the next call or Zelvo_ReleaseRC. Other bytes than the
 * default keep one block of library memory with the record: at most
 * 2 bytes per panorama pixel, 8 bytes per row and 64 bytes.
 * Returns 0; 6 a null context or a record without a loaded table (nothing
 * changed); 3 memory (the previous choice stays). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_SetBackground(CombineParam* context, uint8_t y, uint8_t u, uint8_t v);

/* ---- enhanced composition (opt-in) ------------------------------------ */

/* The exact composition above is the default. A record can opt in to an
 * enhanced mode that mends three things the exact rules leave: side
 * cameras whose exposure or white balance differ from the centre's (a
 * tinted band and a brightness step at each blend zone), side chroma
 * taken from the nearest sample instead of its true position, and black
 * side pixels in columns the centre camera covers. Each is one bit of
 * ZelvoEnhanceSettings.flags; with flags 0 every byte is the exact one.
 * The mode applies to every composing call on the record
 * (Zelvo_GetCombineImage, Zelvo_GetCombineImageRows and the ZelvoImage
 * path) and gives the same bytes on every processor. Its state lives in
 * library-owned memory reached from the loaded record and is freed by
 * Zelvo_ReleaseRC; only records loaded by Zelvo_InitCombineParam carry it.
 *
 * Exposure: the host calls Zelvo_MeasureExposure with the camera frames,
 * every frame or every few, before composing them. Each call compares
 * each side camera with the centre camera over its blend zone and moves a
 * correction per side (a gain g about video black: luma 16 + g(y - 16)
 * for y above 16, y itself at or below 16; chroma 128 + g(c - 128) +
 * offset; the frames taken as video range, whose y - 16 and c - 128 an
 * exposure change scales alike) towards what it measured, smoothed with
 * the host's time constant; the
 * first measurement is taken as it is. Composition applies the current
 * corrections to the side pixels of the side regions and blend zones.
 * A measurement and a composition on one record must not overlap; bands
 * of one frame may still run at the same time, as always. */
enum {
    ZELVO_ENHANCE_EXPOSURE = 1, /* apply the measured exposure and colour corrections */
    ZELVO_ENHANCE_CHROMA = 2,   /* side chroma interpolated bilinearly at its true 4:2:0 position */
    ZELVO_ENHANCE_FILL = 4,     /* an uncovered side pixel inside the centre frame takes the centre's, with a short ramp */
    ZELVO_ENHANCE_ALL = 7
};

typedef struct ZelvoEnhanceSettings {
    uint32_t flags;          /* ZELVO_ENHANCE_* bits; 0 composes exactly */
    uint32_t timeConstantUs; /* smoothing time constant of the corrections in microseconds; 0: 250000 */
    uint32_t intervalUs;     /* time between two measurements in microseconds; 0: 33333 (30 per second) */
} ZelvoEnhanceSettings;

/* The correction of one side camera: gain (of luma above video black and
 * of chroma about 128), chroma offsets in levels. */
typedef struct ZelvoSideCorrection {
    float gain;
    float offsetU;
    float offsetV;
    uint32_t samples; /* pixels the last measurement of this side used (0: none, correction kept) */
} ZelvoSideCorrection;

typedef struct ZelvoCorrections {
    ZelvoSideCorrection left;
    ZelvoSideCorrection right;
    uint32_t flags;        /* the record's ZELVO_ENHANCE_* bits */
    uint32_t measurements; /* measurements since the state was created */
} ZelvoCorrections;
ZELVO_STATIC_ASSERT(sizeof(ZelvoEnhanceSettings) == 12, "ZelvoEnhanceSettings is 12 bytes");
ZELVO_STATIC_ASSERT(sizeof(ZelvoSideCorrection) == 16, "ZelvoSideCorrection is 16 bytes");
ZELVO_STATIC_ASSERT(sizeof(ZelvoCorrections) == 40, "ZelvoCorrections is 40 bytes");

/* Chooses the record's enhanced mode and its settings. The first call
 * creates the state (corrections at gain 1, offsets 0); later calls change
 * the settings and keep the corrections. Flags 0 turns the mode off.
 * Returns 0; 6 a null pointer, an unknown flag bit, a record without a
 * loaded table (or one the library did not load), or a record whose
 * width is not a whole even camera width or whose blend zones do not lie
 * inside the centre frame (nothing changed); 3 memory. The state is one
 * block of library memory, released with the record: at most 9 bytes per
 * camera pixel (W x H), 5 bytes per row and 2 KiB, 18.7 MB for 1920x1080
 * cameras. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_SetEnhancedMode(CombineParam* context, const ZelvoEnhanceSettings* settings);

/* Measures both blend zones of the three frames and updates the record's
 * corrections. Frames as for Zelvo_ComposeImage.
 * Returns 0 (a side without enough usable pixels keeps its correction);
 * 6 a null pointer, descriptor or plane, an unknown format, a stride
 * smaller than its plane's row bytes or one whose rows would reach beyond
 * the address range, 3*width != mapWidth,
 * height != mapHeight, an odd width, blend zones outside the centre
 * frame, or a record without the enhanced state (nothing changed). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_MeasureExposure(const ZelvoImage* left, const ZelvoImage* centre,
                                                    const ZelvoImage* right, uint16_t width, uint16_t height,
                                                    CombineParam* context);

/* Copies the record's current corrections to *corrections.
 * Returns 0; 6 a null pointer or a record without the enhanced state
 * (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_GetCorrections(const CombineParam* context, ZelvoCorrections* corrections);

/* ---- wide rigs: two to eight cameras, real lenses ---------------------- */

/* A rig model describes any rig of 2 to 8 cameras through lens models and
 * rotations, with a planar, cylindrical or spherical panorama. A host
 * builds one in C and writes it as a rig file with Zelvo_CreateRig;
 * Zelvo_InitCombineParam loads rig files and three-camera config files
 * alike, Zelvo_SetShowMode and Zelvo_ReleaseRC work on both, and
 * Zelvo_ComposeRig composes either kind.
 *
 * Geometry. Output pixel (u, v) looks along direction d of the projection
 * below (rig coordinates: x right, y down, z forward). Camera i sees d at
 * c = R d (R its rotation, row-major) where it lies within the lens's
 * field, at the pixel its lens model gives. The field: pinhole, c.z > 0
 * and r = |(x, y)| below the first radius at which r radial (below) stops
 * increasing; fisheye, the angle a from the axis below 180 degrees and
 * below the first angle at which ad (below) stops increasing. (Past those
 * the models fold back and would show a second, mirrored image.)
 *   pinhole: x = c.x / c.z, y = c.y / c.z, r2 = x^2 + y^2,
 *            radial = 1 + k1 r2 + k2 r2^2 + k3 r2^3,
 *            x' = x radial + 2 p1 x y + p2 (r2 + 2 x^2),
 *            y' = y radial + p1 (r2 + 2 y^2) + 2 p2 x y;
 *   fisheye: a = atan2(|(c.x, c.y)|, c.z), the angle from the axis,
 *            ad = a (1 + k1 a^2 + k2 a^4 + k3 a^6 + k4 a^8),
 *            x' = ad c.x / |(c.x, c.y)|, y' = ad c.y / |(c.x, c.y)|
 *            (0, 0 on the axis);
 *   pixel (fx x' + cx, fy y' + cy), (0, 0) the centre of the top-left
 * pixel. The camera covers the output pixel when that position lies in
 * [0, width - 1] x [0, height - 1].
 *
 * Composition rules (the same bytes on every processor and banding):
 * - Luma: each output pixel's position in a camera's luma plane, rounded
 *   to 1/256 pixel, is sampled bilinearly with weights in 256ths, the sum
 *   truncated (as the three-camera table's entries).
 * - Chroma: chroma sample (i, j) sits at luma position (2i, 2j + 0.5), in
 *   the output and in every camera (the 4:2:0 siting of MPEG-2 and H.264
 *   video): its direction is that of output position (2i, 2j + 0.5), and
 *   the camera's U and V planes are sampled bilinearly at the chroma
 *   position of that point, ((x - 0) / 2, (y - 0.5) / 2) for luma position
 *   (x, y), clamped into the chroma plane.
 * - Seams: on every row of luma (and every row of chroma samples, alike),
 *   each covered pixel is given to the camera that covers it farthest from
 *   the ends of its view on that row: the camera whose run of covered
 *   pixels around the pixel reaches farthest on its nearer side (ties go
 *   to the lower camera index). Where two views overlap that is the middle
 *   of the overlap, and where three overlap each camera keeps the part
 *   nearest its own middle. In a 360 degree output (cylindrical or
 *   spherical with outputWidth = 2 pi scale, to 1e-9) rows are rings: runs
 *   and zones continue across the left and right edges.
 * - Blend: where a row changes from camera A to camera B at column s, the
 *   columns s - l .. s + r - 1 crossfade A into B: l = b / 2 and r = b - l
 *   at most (b = blendWidth for luma, blendWidth / 2 for chroma, l rounded
 *   down), cut at the first column that the other camera does not cover,
 *   and to half of A's run of owned columns (rounded down) on the left and
 *   half of B's (rounded up) on the right, so that zones never meet. Over a
 *   zone of n columns from column z, column x takes
 *   (A (z + n - x) + B (x - z)) / n, truncated.
 * - Uncovered pixels are video black: luma 16, chroma 128
 *   (Zelvo_SetBackground does not apply to rig records).
 * - Windows: full mode is the whole output; cropped mode the largest
 *   rectangle with even bounds all of whose pixels and chroma samples are
 *   covered (0 x 0 when there is none). Output chroma row r of a window
 *   from row y0 comes from chroma row y0 / 2 + r, sample c from sample
 *   x0 / 2 + c.
 * Zelvo_ComposeRig on a three-camera config file gives exactly
 * Zelvo_ComposeImage's bytes instead. */
#define ZELVO_LENS_PINHOLE 0   /* distortion = {k1, k2, p1, p2, k3}: the radial-tangential model of OpenCV's calibrateCamera */
#define ZELVO_LENS_FISHEYE 1   /* distortion = {k1, k2, k3, k4, unused}: the equidistant model of OpenCV's fisheye module */
typedef struct ZelvoCamera {
    uint16_t width, height;    /* frame size, both even */
    uint32_t lens;             /* ZELVO_LENS_* */
    double fx, fy, cx, cy;     /* pixels; (0, 0) is the centre of the top-left pixel */
    double distortion[5];
    double rotation[9];        /* row-major R: a direction d in rig coordinates is R d in camera coordinates (x right, y down, z forward) */
} ZelvoCamera;
#define ZELVO_PROJECTION_PLANAR 0       /* d = ((u - centreX) / scale, (v - centreY) / scale, 1) */
#define ZELVO_PROJECTION_CYLINDRICAL 1  /* t = (u - centreX) / scale, h = (v - centreY) / scale: d = (sin t, h, cos t) */
#define ZELVO_PROJECTION_SPHERICAL 2    /* t = (u - centreX) / scale, p = (v - centreY) / scale: d = (cos p sin t, sin p, cos p cos t) */
typedef struct ZelvoRigModel {
    uint32_t cameraCount;                 /* 2..8; frames are passed in this order */
    const ZelvoCamera* cameras;
    uint32_t projection;                  /* ZELVO_PROJECTION_* */
    uint16_t outputWidth, outputHeight;   /* both even */
    double scale, centreX, centreY;       /* output pixel (u, v) looks along direction d above */
    uint16_t blendWidth;                  /* columns of each blend zone, even */
} ZelvoRigModel;
ZELVO_STATIC_ASSERT(sizeof(ZelvoCamera) == 152, "ZelvoCamera is 152 bytes");
ZELVO_STATIC_ASSERT(offsetof(ZelvoCamera, fx) == 8, "ZelvoCamera: fx at 8");
ZELVO_STATIC_ASSERT(offsetof(ZelvoCamera, distortion) == 40, "ZelvoCamera: distortion at 40");
ZELVO_STATIC_ASSERT(offsetof(ZelvoCamera, rotation) == 80, "ZelvoCamera: rotation at 80");
#if UINTPTR_MAX == 0xFFFFFFFFu
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, projection) == 8, "32-bit: projection at 8");
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, scale) == 16, "32-bit: scale at 16");
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, blendWidth) == 40, "32-bit: blendWidth at 40");
#  if defined(_WIN32)
ZELVO_STATIC_ASSERT(sizeof(ZelvoRigModel) == 48, "32-bit Windows: ZelvoRigModel is 48 bytes");
#  else
ZELVO_STATIC_ASSERT(sizeof(ZelvoRigModel) == 44, "32-bit: ZelvoRigModel is 44 bytes");
#  endif
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, cameras) == 8, "64-bit: cameras at 8");
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, projection) == 16, "64-bit: projection at 16");
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, scale) == 24, "64-bit: scale at 24");
ZELVO_STATIC_ASSERT(offsetof(ZelvoRigModel, blendWidth) == 48, "64-bit: blendWidth at 48");
ZELVO_STATIC_ASSERT(sizeof(ZelvoRigModel) == 56, "64-bit: ZelvoRigModel is 56 bytes");
#endif

/* Checks the model and writes it as a new rig file at configPath (a
 * temporary file beside it, renamed over it when complete; a file already
 * there is replaced only then, and a failure leaves it as it was). A rig
 * file starts with the eight bytes "ZELVORIG" and is at most a few
 * kilobytes, so it is never taken for a three-camera config file (one that
 * began with those bytes would claim a table of about 3.9 GB).
 * Returns 0; 6 a null pointer, a camera count outside 2..8, an odd or zero
 * frame or output size, an output over 16384 x 8192, an odd blendWidth, an
 * unknown lens or projection, a number that is not finite, fx, fy or
 * scale not above 0, a rotation that is not orthonormal to 1e-6 (R R^T
 * against the identity, entry by entry, and a determinant near +1);
 * 5 a camera that covers no output pixel; 3 memory; 2 the file cannot be
 * created or written. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_CreateRig(const ZelvoRigModel* model, const char* configPath);

/* The model of a loaded rig record, for hosts that must know its cameras
 * (their count, order and frame sizes): *model receives the model with
 * model->cameras set to cameras, which receives its cameraCount cameras.
 * Returns 0; 6 a null pointer, a record that is not a loaded rig record
 * (a three-camera record has three cameras of mapWidth / 3 x mapHeight),
 * or capacity below the rig's camera count (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_GetRigModel(const CombineParam* context, ZelvoRigModel* model,
                                                ZelvoCamera* cameras, uint32_t capacity);

/* Composes rows firstRow .. firstRow+rowCount-1 of the current mode's
 * window from cameraCount frames (in the rig's camera order, each of its
 * camera's size) into the host's *output, as Zelvo_ComposeImage does: the
 * same descriptors, bands, strides and result code 6. A rig record needs
 * as many frames as its model has cameras; a three-camera record takes
 * three (left, centre, right) and gives Zelvo_ComposeImage's bytes. The
 * three-camera composing exports, Zelvo_MeasureExposure and
 * Zelvo_SetBackground return 6 for a rig record (the enhanced mode's
 * exposure matching has calls of its own for rigs, below). Returns 0; 6 a null pointer, a count that is not the record's,
 * a frame or output that does not fit (as above), or a record without its
 * buffers (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_ComposeRig(const ZelvoImage* cameras, uint32_t cameraCount, ZelvoImage* output,
                                               uint16_t firstRow, uint16_t rowCount, CombineParam* context);

/* Exposure and colour matching on a rig record (the enhanced mode's
 * ZELVO_ENHANCE_EXPOSURE; the other flags are for three-camera records).
 * Zelvo_SetEnhancedMode on a rig record takes flags 0 or
 * ZELVO_ENHANCE_EXPOSURE (anything else gives 6) and the same time
 * constant and interval; the state is one block of about 7 KiB. Each
 * measurement compares neighbouring cameras over their shared blend
 * zones (pixels whose values lie in 24 .. 247) and chains corrections from
 * the middle camera ((cameraCount - 1) / 2, which keeps gain 1) pair by
 * pair: a camera's luma becomes 16 + g (Y - 16) and its chroma
 * 128 + g (C - 128) + offset, applied to its samples before they are
 * blended. A camera no shared zone with enough pixels (64) leads to keeps
 * its correction, with samples 0. Composition, measurement and the record
 * follow the rules of Zelvo_MeasureExposure.
 * Returns 0; 6 a null pointer, a record that is not a rig record or has
 * no enhanced state, a count that is not the rig's, or a frame that does
 * not fit (as for Zelvo_ComposeRig; nothing changed). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_MeasureRigExposure(const ZelvoImage* cameras, uint32_t cameraCount,
                                                       CombineParam* context);

/* Copies a rig record's current corrections, one per camera in the
 * rig's order, to corrections[0 .. cameraCount - 1].
 * Returns 0; 6 a null pointer, a record without the rig's enhanced
 * state, or capacity below the camera count (nothing written). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_GetRigCorrections(const CombineParam* context, ZelvoSideCorrection* corrections,
                                                      uint32_t capacity);

/* ---- calibration ----------------------------------------------------- */

/* Calibrates a rig from marked point pairs and writes a new config file
 * at configPath. leftPoints[i] (left image) and leftCenterPoints[i]
 * (centre image) form left pair i; rightCenterPoints[i] and rightPoints[i]
 * form right pair i. 3 to 10 pairs per side. On return each processed
 * centre point's x has been shifted by width into panorama columns (also
 * when the call fails after the shift).
 * Returns 0; 6 a count outside 3..10, a null array or path, or a width
 * whose panorama does not fit 16 bits; 4 a side's pairs give a singular
 * or degenerate system; 5 the side images do not reach the centre image's
 * edges; 3 memory; 2 the file or its directory cannot be created (an
 * existing file at configPath is then left as it was). */
ZELVO_API uint8_t ZELVO_CALL Zelvo_MarkPoint(
    const MarkedPoint* leftPoints, MarkedPoint* leftCenterPoints, int32_t leftCount,
    MarkedPoint* rightCenterPoints, const MarkedPoint* rightPoints, int32_t rightCount,
    int32_t width, int32_t height, const char* configPath);

/* ---- crop update ----------------------------------------------------- */

/* Replaces the cropped-mode rectangle stored in an existing config file;
 * every other byte stays as it was. A loaded record keeps its old
 * rectangle until it is loaded again.
 * Returns 0; 6 cropStartX >= cropEndX, cropStartY >= cropEndY, configPath
 * null, the rectangle outside the full-mode columns or below the last
 * row, or a rig file (Zelvo_CreateRig; its windows follow from its model,
 * and it is left as it was); 2 the file cannot be opened for reading and writing; 8 the header
 * or table is incomplete; 3 the table cannot be allocated; 9 a write,
 * flush or close fell short. */
ZELVO_API uint8_t ZELVO_CALL Zelvo_UpdateConfigFile(uint16_t cropStartX, uint16_t cropEndX,
                                                     uint16_t cropStartY, uint16_t cropEndY,
                                                     const char* configPath);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZELVO_H */
