/*
 * A preloaded library that counts the allocations of a process (malloc, calloc, realloc; C++'s
 * operator new reaches malloc), for the benchmarks' figures per message. Loaded with
 * LD_PRELOAD=libarbitrix_alloc_count.so and ARBITRIX_ALLOC_COUNT_DIR=dir, each process that loads it
 * keeps its count in the first eight bytes of the file dir/<pid> (shared with any process that maps
 * it: bench/app/app_bench reads the server's there). Without the variable it only passes the calls on.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);

static _Atomic(unsigned long long)* counter;

__attribute__((constructor)) static void alloc_count_start(void) {
    const char* dir = getenv("ARBITRIX_ALLOC_COUNT_DIR");
    if (dir == NULL || *dir == '\0') {
        return;
    }
    char path[4096];
    if (snprintf(path, sizeof path, "%s/%d", dir, (int)getpid()) >= (int)sizeof path) {
        return;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    void* p = MAP_FAILED;
    if (ftruncate(fd, 4096) == 0) {
        p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (p != MAP_FAILED) {
        counter = (_Atomic(unsigned long long)*)p;
    }
}

static void alloc_count_one(void) {
    if (counter != NULL) {
        atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
    }
}

void* malloc(size_t size) {
    alloc_count_one();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    alloc_count_one();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    alloc_count_one();
    return __libc_realloc(p, size);
}
