/* A stable qsort for the Windows builds of the libraries.
 *
 * glibc's qsort is a merge sort: elements that compare equal keep their
 * order. The Windows C runtime's is a quicksort, which may swap them, so a
 * library that sorts ties (libimagequant's palette by popularity) would give
 * other bytes on Windows than on Linux. scripts/windows-libs.sh compiles
 * such a library with -Dqsort=zintaro_stable_qsort. */
#include <stdlib.h>
#include <string.h>

static void merge_pass(const char* from, char* to, size_t count, size_t size, size_t width,
                       int (*compare)(const void*, const void*)) {
    for (size_t start = 0; start < count; start += 2 * width) {
        size_t middle = start + width < count ? start + width : count;
        size_t end = start + 2 * width < count ? start + 2 * width : count;
        size_t left = start, right = middle, out = start;
        while (left < middle && right < end) {
            /* Only a right element strictly smaller goes first: ties keep their order. */
            if (compare(from + right * size, from + left * size) < 0) {
                memcpy(to + out++ * size, from + right++ * size, size);
            } else {
                memcpy(to + out++ * size, from + left++ * size, size);
            }
        }
        if (left < middle) memcpy(to + out * size, from + left * size, (middle - left) * size);
        out += middle - left;
        if (right < end) memcpy(to + out * size, from + right * size, (end - right) * size);
    }
}

void zintaro_stable_qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    if (count < 2 || size == 0) return;
    char* scratch = malloc(count * size);
    if (!scratch) abort();
    char* from = base;
    char* to = scratch;
    for (size_t width = 1; width < count; width *= 2) {
        merge_pass(from, to, count, size, width, compare);
        char* swap = from;
        from = to;
        to = swap;
    }
    if (from != (char*)base) memcpy(base, from, count * size);
    free(scratch);
}
