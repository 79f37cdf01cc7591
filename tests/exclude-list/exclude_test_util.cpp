/*
 * Gives a test a temporary root, has the filter compiler turn pattern lines into a compiled file
 * there, and fills the globals that the exclude check reads. Root points the library at its
 * directory while it lives, so compile and install write where the next load looks. Its destructor
 * clears the process-wide state that the setters and loads leave behind.
 */
#include "exclude_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "core/foundation/fixed_paths.h"
#include "zarn/context.h"
#include "zarn/exclude.h"
#include "zarn/params.h"
#include "zarn/settings.h"

namespace et {

namespace {

// Cuts at the last slash; a path without one comes back whole.
std::string parent(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

}  // namespace

Root::Root() : input(dir.path() + ZARN_PATH_PD_COMBINED_LIST), compiled(dir.path() + ZARN_PATH_PD_COMBINED_COMPILED)
{
    zt::make_dirs(parent(input));
    zt::make_dirs(parent(compiled));
    EXPECT_EQ(zarn_set_root(dir.path().c_str()), 0);
    // An earlier load's modification time could keep this root's file from being read.
    zarn_free_exclude_list();
}

Root::~Root()
{
    zarn_free_exclude_list();
    zarn_set_exclude_list_opt(1);
    set_params({});
    set_script("");
    zarn_set_root(nullptr);
}

bool Root::compile(const std::string &lines, std::string *bytes) const
{
    zt::write_file(input, lines);
    zt::RunOptions options;
    // The compiler is a separate process that zarn_set_root does not reach, so it gets the root
    // through its environment.
    options.env.push_back(std::string(ZARN_ROOT_ENV "=") + dir.path());
    zt::RunResult r = zt::run({PD_COMBINED_COMPILE}, options);
    EXPECT_EQ(r.err, "") << "filter compiler on " << lines;
    if (r.status != 0 || !zt::file_exists(compiled))
        return false;
    if (bytes)
        *bytes = zt::read_file(compiled);
    return true;
}

void Root::install(const std::string &bytes, int64_t sec, int64_t nsec) const
{
    zt::write_file(compiled, bytes);
    EXPECT_TRUE(set_mtime(sec, nsec));
}

bool Root::set_mtime(int64_t sec, int64_t nsec) const
{
    struct timespec times[2] = {{(time_t)sec, (long)nsec}, {(time_t)sec, (long)nsec}};
    if (utimensat(AT_FDCWD, compiled.c_str(), times, 0) != 0)
        return false;
    struct stat st;
    // Read back because a file system may round the time, storing 500 ns as 0.
    return stat(compiled.c_str(), &st) == 0 && st.st_mtim.tv_sec == sec && st.st_mtim.tv_nsec == nsec;
}

std::string compiled_file(const std::string &lines)
{
    zt::TempDir dir;
    std::string input = dir.path() + ZARN_PATH_PD_COMBINED_LIST;
    std::string output = dir.path() + ZARN_PATH_PD_COMBINED_COMPILED;
    zt::make_dirs(parent(output));
    zt::write_file(input, lines);
    zt::RunOptions options;
    options.env.push_back(std::string(ZARN_ROOT_ENV "=") + dir.path());
    zt::RunResult r = zt::run({PD_COMBINED_COMPILE}, options);
    std::string bytes;
    if (r.status != 0 || !zt::read_file(output, &bytes))
        return "";
    return bytes;
}

void set_params(const std::vector<std::string> &values)
{
    for (int i = 0; i < 10; ++i) {
        memset(param_buffers[i] + 8, 0, sizeof param_buffers[i] - 8);
        param_lens[i] = 0;
    }
    for (size_t i = 0; i < values.size() && i < 10; ++i) {
        memcpy(param_buffers[i] + 8, values[i].data(), std::min(values[i].size(), sizeof param_buffers[i] - 8));
        // The full size is recorded even when the copy was cut; likewise eleven values fill ten
        // buffers but set param_count to 11.
        param_lens[i] = (int32_t)values[i].size();
    }
    param_count = (int32_t)values.size();
}

void set_script(const std::string &name)
{
    memset(cur_php_fname, 0, sizeof cur_php_fname);
    // A name that fills the buffer leaves no terminating NUL.
    memcpy(cur_php_fname, name.data(), std::min(name.size(), sizeof cur_php_fname));
    cur_php_fname_len = name.size();
}

}  // namespace et
