/*
 * Worker threads for banded composition: see bandpool.h.
 *
 * Each run bumps a generation counter under the lock and wakes every
 * worker. Workers and the caller then take band numbers from one atomic
 * counter until none are left; each worker reports once per generation
 * that it has finished, and the caller waits for all of them before it
 * returns, so no worker still reads the job when the caller moves on.
 */
#include "bandpool.h"

struct _ZelvoBandPool
{
  GMutex lock;
  GCond work;                   /* a new generation, or quit */
  GCond done;                   /* a worker finished its part of a run */

  GThread **workers;
  guint n_workers;

  /* the current run, written under the lock before the wake-up */
  guint64 generation;
  gboolean quit;
  ZelvoBandFunc func;
  gpointer data;
  guint n_bands;
  gint next_band;               /* taken atomically */
  guint busy;                   /* workers that have not finished the run */
};

static void
take_bands (ZelvoBandPool * pool, ZelvoBandFunc func, gpointer data,
    guint n_bands)
{
  for (;;) {
    gint band = g_atomic_int_add (&pool->next_band, 1);
    if (band < 0 || (guint) band >= n_bands)
      return;
    func (data, (guint) band);
  }
}

static gpointer
worker_main (gpointer user_data)
{
  ZelvoBandPool *pool = user_data;
  guint64 seen = 0;

  g_mutex_lock (&pool->lock);
  for (;;) {
    ZelvoBandFunc func;
    gpointer data;
    guint n_bands;

    while (!pool->quit && pool->generation == seen)
      g_cond_wait (&pool->work, &pool->lock);
    if (pool->quit)
      break;
    seen = pool->generation;
    func = pool->func;
    data = pool->data;
    n_bands = pool->n_bands;
    g_mutex_unlock (&pool->lock);

    take_bands (pool, func, data, n_bands);

    g_mutex_lock (&pool->lock);
    if (--pool->busy == 0)
      g_cond_signal (&pool->done);
  }
  g_mutex_unlock (&pool->lock);
  return NULL;
}

ZelvoBandPool *
zelvo_band_pool_new (guint threads, GError ** error)
{
  ZelvoBandPool *pool = g_new0 (ZelvoBandPool, 1);
  guint i;

  g_mutex_init (&pool->lock);
  g_cond_init (&pool->work);
  g_cond_init (&pool->done);
  if (threads < 1)
    threads = 1;
  pool->workers = g_new0 (GThread *, threads);
  for (i = 0; i + 1 < threads; ++i) {
    GThread *thread =
        g_thread_try_new ("zelvostitch-band", worker_main, pool, error);
    if (thread == NULL) {
      zelvo_band_pool_free (pool);
      return NULL;
    }
    pool->workers[pool->n_workers++] = thread;
  }
  return pool;
}

guint
zelvo_band_pool_threads (const ZelvoBandPool * pool)
{
  return pool->n_workers + 1;
}

void
zelvo_band_pool_run (ZelvoBandPool * pool, guint n_bands, ZelvoBandFunc func,
    gpointer data)
{
  if (n_bands == 0)
    return;
  if (pool->n_workers == 0 || n_bands == 1) {
    guint band;
    for (band = 0; band < n_bands; ++band)
      func (data, band);
    return;
  }

  g_mutex_lock (&pool->lock);
  pool->func = func;
  pool->data = data;
  pool->n_bands = n_bands;
  g_atomic_int_set (&pool->next_band, 0);
  pool->busy = pool->n_workers;
  pool->generation++;
  g_cond_broadcast (&pool->work);
  g_mutex_unlock (&pool->lock);

  take_bands (pool, func, data, n_bands);

  g_mutex_lock (&pool->lock);
  while (pool->busy > 0)
    g_cond_wait (&pool->done, &pool->lock);
  g_mutex_unlock (&pool->lock);
}

void
zelvo_band_pool_free (ZelvoBandPool * pool)
{
  guint i;

  if (pool == NULL)
    return;
  g_mutex_lock (&pool->lock);
  pool->quit = TRUE;
  g_cond_broadcast (&pool->work);
  g_mutex_unlock (&pool->lock);
  for (i = 0; i < pool->n_workers; ++i)
    g_thread_join (pool->workers[i]);
  g_free (pool->workers);
  g_mutex_clear (&pool->lock);
  g_cond_clear (&pool->work);
  g_cond_clear (&pool->done);
  g_free (pool);
}
