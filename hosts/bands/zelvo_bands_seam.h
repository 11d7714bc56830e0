/*
 * The band runner's thread-creation seam, for its tests only: they make
 * starting a worker fail to see the pool fall back to the calling thread.
 */
#ifndef ZELVO_BANDS_SEAM_H
#define ZELVO_BANDS_SEAM_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* pthread_create unless a test puts another function here. */
extern int (*zelvo_bands_create_thread) (pthread_t * thread,
    void *(*start) (void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_BANDS_SEAM_H */
