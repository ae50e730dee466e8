// Runs another program to completion, as the app's neighbours would (the sqlite3 shell reading
// our database, secret-tool reading our keyring), and collects what it printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonvar::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH; `input` is written to its standard input, which is then closed.
// The environment is this process's own.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace sonvar::test
