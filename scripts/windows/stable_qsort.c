/* qsort for the Windows builds of the libraries, with glibc's order.
 *
 * glibc's qsort is a top-down merge sort that takes the left element
 * whenever the comparison says "not greater". The Windows C runtime's is a
 * quicksort. With a comparison that never answers "equal" (libimagequant's
 * palette by popularity answers -1 or 1) the two put ties in different
 * orders, and the program would write other bytes on Windows than on Linux.
 * scripts/windows-libs.sh compiles such a library with
 * -Dqsort=zintaro_stable_qsort; this is the same merge, step for step. */
#include <stdlib.h>
#include <string.h>

static void merge_sort(char* base, size_t count, size_t size, char* scratch,
                       int (*compare)(const void*, const void*)) {
    if (count <= 1) return;
    size_t left_count = count / 2;
    size_t right_count = count - left_count;
    char* left = base;
    char* right = base + left_count * size;
    merge_sort(left, left_count, size, scratch, compare);
    merge_sort(right, right_count, size, scratch, compare);

    char* out = scratch;
    while (left_count > 0 && right_count > 0) {
        if (compare(left, right) <= 0) {
            memcpy(out, left, size);
            left += size;
            --left_count;
        } else {
            memcpy(out, right, size);
            right += size;
            --right_count;
        }
        out += size;
    }
    /* What is left of the left half goes last; the right half's rest is in place. */
    if (left_count > 0) memcpy(out, left, left_count * size);
    memcpy(base, scratch, (count - right_count) * size);
}

void zintaro_stable_qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    if (count < 2 || size == 0) return;
    char* scratch = malloc(count * size);
    if (!scratch) abort();
    merge_sort(base, count, size, scratch, compare);
    free(scratch);
}
