/*
 * A small pool of worker threads that runs the bands of one frame.
 *
 * The element owns one pool while it streams. zelvo_band_pool_run() hands
 * out band numbers 0 .. n_bands-1 to the workers and to the calling
 * thread, which takes bands too, and returns when every band has run.
 * One run at a time: the element's streaming thread is the only caller.
 */
#ifndef ZELVO_GST_BANDPOOL_H
#define ZELVO_GST_BANDPOOL_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _ZelvoBandPool ZelvoBandPool;

/* Runs band number `band` of the job described by `data`. */
typedef void (*ZelvoBandFunc) (gpointer data, guint band);

/* A pool whose runs use `threads` threads in all: the caller and
 * threads - 1 workers. NULL (with *error set) when a worker cannot be
 * started. */
ZelvoBandPool *zelvo_band_pool_new (guint threads, GError ** error);

/* The number of threads a run uses, the caller included. */
guint zelvo_band_pool_threads (const ZelvoBandPool * pool);

/* Calls func (data, band) once for each band in 0 .. n_bands-1, spread
 * over the pool's threads, and returns when all calls have returned. */
void zelvo_band_pool_run (ZelvoBandPool * pool, guint n_bands,
    ZelvoBandFunc func, gpointer data);

/* Stops and joins the workers and frees the pool. NULL is ignored. */
void zelvo_band_pool_free (ZelvoBandPool * pool);

G_END_DECLS

#endif /* ZELVO_GST_BANDPOOL_H */
