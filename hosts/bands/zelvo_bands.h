/*
 * The hosts' band runner: a pool of persistent worker threads that runs
 * the row bands of one frame, for the tool, the Python module and the
 * GStreamer element alike. It uses the library through the public header
 * only; the library itself starts no threads.
 *
 * Any number of threads may run jobs on one pool at once: each job keeps
 * its own count of finished bands, and its caller takes bands of its own
 * job too, so a job finishes even when every worker is busy elsewhere.
 * A pool that could not start some (or any) of its workers runs the
 * bands it cannot hand out on the calling thread.
 */
#ifndef ZELVO_BANDS_H
#define ZELVO_BANDS_H

#include <stdint.h>

#include "zelvo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most threads a pool uses, the caller included. */
#define ZELVO_BANDS_MAX_THREADS 256

typedef struct ZelvoBands ZelvoBands;

/* Runs band number `band` of the job described by `data`. Must not throw. */
typedef void (*ZelvoBandFunc) (void *data, unsigned band);

/* A pool whose runs use up to `threads` threads in all: the caller and
 * threads - 1 workers (fewer when the system has no more to give; see
 * zelvo_bands_threads). NULL only when memory runs out. */
ZelvoBands *zelvo_bands_new (unsigned threads);

/* Starts workers until a run uses `threads` threads, the caller included
 * (never more than ZELVO_BANDS_MAX_THREADS; a pool never shrinks). Safe
 * while other threads run jobs. Returns zelvo_bands_threads. */
unsigned zelvo_bands_grow (ZelvoBands * pool, unsigned threads);

/* The number of threads a run uses, the caller included; 1 for NULL. */
unsigned zelvo_bands_threads (const ZelvoBands * pool);

/* Calls func (data, band) once for each band in 0 .. n_bands-1, spread
 * over the pool's workers and the calling thread, and returns when every
 * call has returned. A NULL pool runs them all on the calling thread. */
void zelvo_bands_run (ZelvoBands * pool, unsigned n_bands, ZelvoBandFunc func,
    void *data);

/* Band `band` of `n_bands` over a window of `rows` rows: whole row pairs,
 * the pairs shared out evenly, the last band to the window's end. Bands
 * of no rows come out as count 0 when n_bands exceeds the pairs. */
void zelvo_bands_rows (unsigned rows, unsigned n_bands, unsigned band,
    uint16_t * first_row, uint16_t * row_count);

/* Zelvo_ComposeImage over the whole window of `rows` rows, in n_bands
 * bands (at most one per row pair, and ZELVO_BANDS_MAX_THREADS) on the
 * pool, which may be NULL. Returns the first
 * non-zero result code in band order, or ZELVO_OK. The bytes are those of
 * one whole-window call for every band count. */
uint8_t zelvo_bands_compose (ZelvoBands * pool, const ZelvoImage * left,
    const ZelvoImage * centre, const ZelvoImage * right, uint16_t width,
    uint16_t height, ZelvoImage * output, unsigned rows, unsigned n_bands,
    CombineParam * context);

/* Zelvo_ComposeRig of `count` camera frames over the whole window of
 * `rows` rows, in bands as zelvo_bands_compose: the first non-zero result
 * code in band order, or ZELVO_OK; the bytes of one whole-window call. */
uint8_t zelvo_bands_compose_rig (ZelvoBands * pool, const ZelvoImage * cameras,
    uint32_t count, ZelvoImage * output, unsigned rows, unsigned n_bands,
    CombineParam * context);

/* Stops and joins the workers and frees the pool. No job may be running.
 * NULL is ignored. In the child of a fork the workers do not exist: drop
 * the pool there (leave its memory alone) instead of freeing it. */
void zelvo_bands_free (ZelvoBands * pool);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_BANDS_H */
