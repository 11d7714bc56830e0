/*
 * The hosts' band runner: see zelvo_bands.h.
 *
 * Jobs wait in a list under the pool's lock. A worker takes the next band
 * of the first job in the list, a caller the next band of its own; a job
 * leaves the list when its last band has been taken, and its caller
 * returns once every taken band has reported back, under the lock, so no
 * worker still reads the job (which lives on the caller's stack) then.
 */
#include "zelvo_bands.h"

#include <pthread.h>
#include <stdlib.h>

#include "zelvo_bands_seam.h"

static int
create_thread (pthread_t * thread, void *(*start) (void *), void *arg)
{
  return pthread_create (thread, NULL, start, arg);
}

int (*zelvo_bands_create_thread) (pthread_t *, void *(*)(void *), void *) =
    create_thread;

typedef struct Job
{
  ZelvoBandFunc func;
  void *data;
  unsigned n_bands;
  unsigned next_band;           /* the next band to hand out */
  unsigned finished;            /* bands whose call has returned */
  struct Job *prev, *next;      /* in the pool's list while bands are left */
} Job;

struct ZelvoBands
{
  pthread_mutex_t lock;
  pthread_cond_t work;          /* a job was queued, or quit */
  pthread_cond_t done;          /* a job's last band has returned */
  Job *first, *last;
  int quit;
  unsigned n_workers;
  pthread_t workers[ZELVO_BANDS_MAX_THREADS - 1];
};

/* Called with the lock held. */
static void
unlink_job (ZelvoBands * pool, Job * job)
{
  if (job->prev != NULL)
    job->prev->next = job->next;
  else
    pool->first = job->next;
  if (job->next != NULL)
    job->next->prev = job->prev;
  else
    pool->last = job->prev;
  job->prev = job->next = NULL;
}

/* Called with the lock held: the job's next band, or 0 when none is left. */
static int
take_band (ZelvoBands * pool, Job * job, unsigned *band)
{
  if (job->next_band >= job->n_bands)
    return 0;
  *band = job->next_band++;
  if (job->next_band == job->n_bands)
    unlink_job (pool, job);
  return 1;
}

/* Called with the lock held; drops it while the band runs. */
static void
run_band (ZelvoBands * pool, Job * job, unsigned band)
{
  pthread_mutex_unlock (&pool->lock);
  job->func (job->data, band);
  pthread_mutex_lock (&pool->lock);
  if (++job->finished == job->n_bands)
    pthread_cond_broadcast (&pool->done);
}

static void *
worker_main (void *arg)
{
  ZelvoBands *pool = arg;

  pthread_mutex_lock (&pool->lock);
  for (;;) {
    unsigned band;
    Job *job;

    while (!pool->quit && pool->first == NULL)
      pthread_cond_wait (&pool->work, &pool->lock);
    if (pool->quit)
      break;
    job = pool->first;
    if (take_band (pool, job, &band))
      run_band (pool, job, band);
  }
  pthread_mutex_unlock (&pool->lock);
  return NULL;
}

ZelvoBands *
zelvo_bands_new (unsigned threads)
{
  ZelvoBands *pool = calloc (1, sizeof *pool);

  if (pool == NULL)
    return NULL;
  if (pthread_mutex_init (&pool->lock, NULL) != 0) {
    free (pool);
    return NULL;
  }
  if (pthread_cond_init (&pool->work, NULL) != 0) {
    pthread_mutex_destroy (&pool->lock);
    free (pool);
    return NULL;
  }
  if (pthread_cond_init (&pool->done, NULL) != 0) {
    pthread_cond_destroy (&pool->work);
    pthread_mutex_destroy (&pool->lock);
    free (pool);
    return NULL;
  }
  zelvo_bands_grow (pool, threads);
  return pool;
}

unsigned
zelvo_bands_grow (ZelvoBands * pool, unsigned threads)
{
  unsigned count;

  if (pool == NULL)
    return 1;
  if (threads > ZELVO_BANDS_MAX_THREADS)
    threads = ZELVO_BANDS_MAX_THREADS;
  pthread_mutex_lock (&pool->lock);
  /* A new worker waits for the lock before it looks at the list. */
  while (pool->n_workers + 1 < threads
      && zelvo_bands_create_thread (&pool->workers[pool->n_workers],
          worker_main, pool) == 0)
    ++pool->n_workers;
  count = pool->n_workers + 1;
  pthread_mutex_unlock (&pool->lock);
  return count;
}

unsigned
zelvo_bands_threads (const ZelvoBands * pool)
{
  unsigned count;

  if (pool == NULL)
    return 1;
  pthread_mutex_lock ((pthread_mutex_t *) & pool->lock);
  count = pool->n_workers + 1;
  pthread_mutex_unlock ((pthread_mutex_t *) & pool->lock);
  return count;
}

void
zelvo_bands_run (ZelvoBands * pool, unsigned n_bands, ZelvoBandFunc func,
    void *data)
{
  Job job = { func, data, n_bands, 0, 0, NULL, NULL };
  unsigned band, wake;

  if (n_bands == 0)
    return;
  if (pool == NULL || n_bands == 1) {
    for (band = 0; band < n_bands; ++band)
      func (data, band);
    return;
  }

  pthread_mutex_lock (&pool->lock);
  if (pool->n_workers == 0) {
    pthread_mutex_unlock (&pool->lock);
    for (band = 0; band < n_bands; ++band)
      func (data, band);
    return;
  }
  job.prev = pool->last;
  if (pool->last != NULL)
    pool->last->next = &job;
  else
    pool->first = &job;
  pool->last = &job;
  /* The caller takes bands too: n_bands - 1 workers at most are needed. */
  wake = n_bands - 1 < pool->n_workers ? n_bands - 1 : pool->n_workers;
  if (wake == pool->n_workers)
    pthread_cond_broadcast (&pool->work);
  else
    while (wake-- > 0)
      pthread_cond_signal (&pool->work);

  while (take_band (pool, &job, &band))
    run_band (pool, &job, band);
  while (job.finished < job.n_bands)
    pthread_cond_wait (&pool->done, &pool->lock);
  pthread_mutex_unlock (&pool->lock);
}

void
zelvo_bands_rows (unsigned rows, unsigned n_bands, unsigned band,
    uint16_t * first_row, uint16_t * row_count)
{
  unsigned long long pairs = (rows + 1ull) / 2;
  unsigned long long first, end;

  if (n_bands == 0 || band >= n_bands) {
    *first_row = 0;
    *row_count = 0;
    return;
  }
  first = 2 * (pairs * band / n_bands);
  end = 2 * (pairs * (band + 1) / n_bands);
  if (end > rows)
    end = rows;
  if (first > end)
    first = end;
  *first_row = (uint16_t) (first > 0xFFFF ? 0xFFFF : first);
  *row_count = (uint16_t) (end - first > 0xFFFF ? 0xFFFF : end - first);
}

/* Bands no more than the frame's row pairs and the pool's limit. */
static unsigned
bands_for (unsigned rows, unsigned n_bands)
{
  unsigned pairs = (rows + 1) / 2;

  if (n_bands > pairs)
    n_bands = pairs;
  if (n_bands > ZELVO_BANDS_MAX_THREADS)
    n_bands = ZELVO_BANDS_MAX_THREADS;
  return n_bands;
}

/* The first band's non-zero result code, or ZELVO_OK. */
static uint8_t
first_failure (const uint8_t * codes, unsigned n_bands)
{
  unsigned band;

  for (band = 0; band < n_bands; ++band)
    if (codes[band] != ZELVO_OK)
      return codes[band];
  return ZELVO_OK;
}

typedef struct
{
  const ZelvoImage *left, *centre, *right;
  ZelvoImage *output;
  uint16_t width, height;
  unsigned rows, n_bands;
  CombineParam *context;
  uint8_t *codes;
} ComposeJob;

static void
compose_band (void *data, unsigned band)
{
  ComposeJob *job = data;
  uint16_t first, count;

  zelvo_bands_rows (job->rows, job->n_bands, band, &first, &count);
  job->codes[band] = Zelvo_ComposeImage (job->left, job->centre, job->right,
      job->width, job->height, job->output, first, count, job->context);
}

uint8_t
zelvo_bands_compose (ZelvoBands * pool, const ZelvoImage * left,
    const ZelvoImage * centre, const ZelvoImage * right, uint16_t width,
    uint16_t height, ZelvoImage * output, unsigned rows, unsigned n_bands,
    CombineParam * context)
{
  uint8_t codes[ZELVO_BANDS_MAX_THREADS];
  ComposeJob job;

  n_bands = bands_for (rows, n_bands);
  if (n_bands <= 1)
    return Zelvo_ComposeImage (left, centre, right, width, height, output, 0,
        0xFFFF, context);
  job.left = left;
  job.centre = centre;
  job.right = right;
  job.output = output;
  job.width = width;
  job.height = height;
  job.rows = rows;
  job.n_bands = n_bands;
  job.context = context;
  job.codes = codes;
  zelvo_bands_run (pool, n_bands, compose_band, &job);
  return first_failure (codes, n_bands);
}

typedef struct
{
  const ZelvoImage *cameras;
  uint32_t count;
  ZelvoImage *output;
  unsigned rows, n_bands;
  CombineParam *context;
  uint8_t *codes;
} ComposeRigJob;

static void
compose_rig_band (void *data, unsigned band)
{
  ComposeRigJob *job = data;
  uint16_t first, count;

  zelvo_bands_rows (job->rows, job->n_bands, band, &first, &count);
  job->codes[band] = Zelvo_ComposeRig (job->cameras, job->count, job->output,
      first, count, job->context);
}

uint8_t
zelvo_bands_compose_rig (ZelvoBands * pool, const ZelvoImage * cameras,
    uint32_t count, ZelvoImage * output, unsigned rows, unsigned n_bands,
    CombineParam * context)
{
  uint8_t codes[ZELVO_BANDS_MAX_THREADS];
  ComposeRigJob job;

  n_bands = bands_for (rows, n_bands);
  if (n_bands <= 1)
    return Zelvo_ComposeRig (cameras, count, output, 0, 0xFFFF, context);
  job.cameras = cameras;
  job.count = count;
  job.output = output;
  job.rows = rows;
  job.n_bands = n_bands;
  job.context = context;
  job.codes = codes;
  zelvo_bands_run (pool, n_bands, compose_rig_band, &job);
  return first_failure (codes, n_bands);
}

void
zelvo_bands_free (ZelvoBands * pool)
{
  unsigned i;

  if (pool == NULL)
    return;
  pthread_mutex_lock (&pool->lock);
  pool->quit = 1;
  pthread_cond_broadcast (&pool->work);
  pthread_mutex_unlock (&pool->lock);
  for (i = 0; i < pool->n_workers; ++i)
    pthread_join (pool->workers[i], NULL);
  pthread_cond_destroy (&pool->done);
  pthread_cond_destroy (&pool->work);
  pthread_mutex_destroy (&pool->lock);
  free (pool);
}
