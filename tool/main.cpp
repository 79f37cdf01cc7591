// pd-combined-compile: joins the administrator's pd exclusion patterns, one per line, into one
// expression "(L1)|L2|...|Lk", compiles it and stores the compiled pattern for the exclude
// list. An optional argument is test-matched against the new pattern.
//
// Both paths are fixed; the environment variable ZARN_ROOT, when set, is put in front of
// them (for tests and demos that must not touch the system directories).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/fixed_paths.h"
#include "zarn/filter.h"

// Reads one line as fgets would (at most limit - 1 bytes, stopping after a newline) and
// returns the number of bytes taken from the stream, which, unlike strlen, counts NUL bytes.
static size_t read_line(FILE *f, char *line, size_t limit)
{
    size_t n = 0;
    while (n + 1 < limit) {
        int c = getc(f);
        if (c == EOF)
            break;
        line[n++] = (char)c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n;
}

// Trims a line's ending in place: LF or CR at the last and at the next-to-last position.
// Returns the length of what is to be taken, 0 for a line to skip.
static size_t trim_line(char *line)
{
    size_t n = strlen(line);
    if (n == 0)
        return 0;
    if (n == 1 && line[0] != '\n' && line[0] != '\r')
        return 1;
    if (line[n - 1] == '\n' || line[n - 1] == '\r')
        line[n - 1] = '\0';
    if (n > 1 && (line[n - 2] == '\n' || line[n - 2] == '\r'))
        line[n - 2] = '\0';
    return strlen(line);
}

int main(int argc, char **argv)
{
    const char *root = getenv(ZARN_ROOT_ENV);
    static char input_path[4096], output_path[4096];
    if (zarn_root_join(root, ZARN_PATH_PD_COMBINED_LIST, input_path, sizeof input_path) < 0 ||
        zarn_root_join(root, ZARN_PATH_PD_COMBINED_COMPILED, output_path, sizeof output_path) < 0) {
        fprintf(stderr, "%s is too long\n", ZARN_ROOT_ENV);
        return 255;
    }

    // Removed before anything else: a run that compiles nothing leaves no stale pattern.
    unlink(output_path);

    if (argc > 1)
        test_text = argv[1];

    struct stat st;
    if (stat(input_path, &st) != 0 || st.st_size <= 0)
        return 0;
    size_t size = (size_t)st.st_size;

    char *line = (char *)calloc(size + 1, 1);
    if (!line) {
        fprintf(stderr, "Can't alocate memory for file reading\n");
        return 255;
    }
    char *pattern = (char *)calloc(2 * size + 2, 1);
    if (!pattern) {
        fprintf(stderr, "Can't alocate memory for file reading. Second buffer\n");
        free(line);
        return 255;
    }
    FILE *f = fopen(input_path, "r");
    if (!f) {
        fprintf(stderr, "Can't open file for reading\n");
        free(line);
        free(pattern);
        return 255;
    }

    // Never more than the size seen by stat is read, so the text always fits the pattern
    // buffer even if the file grows meanwhile: each taken line adds at most the bytes it
    // occupied plus one, and the first one plus two.
    size_t remaining = size, used = 0;
    while (remaining > 0 && !feof(f)) {
        size_t got = read_line(f, line, remaining + 1);
        if (got == 0)
            break;
        remaining -= got;
        size_t n = trim_line(line);
        if (n == 0)
            continue;
        if (used == 0) {
            pattern[0] = '(';
            memcpy(pattern + 1, line, n);
            pattern[n + 1] = ')';
            used = n + 2;
        } else {
            pattern[used] = '|';
            memcpy(pattern + used + 1, line, n);
            used += n + 1;
        }
    }

    // A read error ends the loop like the end of the file: compiling what was read so far
    // would store a pattern without the lines after it, and report success.
    if (ferror(f)) {
        fprintf(stderr, "Can't read file %s\n", input_path);
        fclose(f);
        free(line);
        free(pattern);
        return 255;
    }
    if (used > 0)
        zarn_compile_abs_regex(pattern, output_path, 0);
    fclose(f);
    free(line);
    free(pattern);
    return 0;
}
