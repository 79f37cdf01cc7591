#include "core/foundation/settings.h"

#include <string.h>

namespace {
// Bounded so that root + the longest fixed path still fits a path buffer.
constexpr size_t root_cap = 1024;
char root_text[root_cap];
}  // namespace

ZARN_API int zarn_set_root(const char *root)
{
    if (!root) {
        root_text[0] = '\0';
        return 0;
    }
    size_t n = strlen(root);
    if (n >= root_cap)
        return -1;
    memcpy(root_text, root, n + 1);
    return 0;
}

ZARN_API const char *zarn_get_root(void)
{
    return root_text;
}

int zarn_settings_path(const char *fixed, char out[ZARN_PATH_MAX])
{
    return zarn_root_join(root_text, fixed, out, ZARN_PATH_MAX);
}
