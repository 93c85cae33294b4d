// Stand-in external authenticator; see README.md.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Setting {
    bool haveOutput = false;
    std::string output;
    bool silent = false;
    // Negative means no limit on the requests served.
    long exitAfter = -1;
    bool refuse = false;
    std::string logPath;
};

Setting readSetting() {
    Setting s;
    char self[PATH_MAX];
    // The setting file sits beside the executable; readlink does not terminate its result, hence
    // the room kept for the NUL. Without a path the defaults stand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return s;
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream in(dir + "/yauth.setting");
    std::string line;
    while (std::getline(in, line)) {
        // The key runs to the first blank and the value is everything after that blank: "silent"
        // alone gives key "silent" and an empty value.
        std::string key = line.substr(0, line.find(' '));
        std::string value = line.size() > key.size() ? line.substr(key.size() + 1) : "";
        if (key == "output") {
            s.haveOutput = true;
            s.output = value;
        } else if (key == "silent") {
            s.silent = true;
        } else if (key == "exit-after") {
            s.exitAfter = strtol(value.c_str(), nullptr, 10);
        } else if (key == "refuse") {
            s.refuse = true;
        } else if (key == "log") {
            s.logPath = value;
        }
    }
    return s;
}

bool writeAll(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int client(const Setting &s, const char *host) {
    // With exit-after 0 the client writes nothing and exits with 3.
    if (s.exitAfter == 0) return 3;
    if (s.silent) return 0;
    // The default credential "yauth-<uid>-<host>" has the prefix the server accepts when its first
    // field holds the same uid.
    std::string cred = s.haveOutput ? s.output : "yauth-" + std::to_string(getuid()) + "-" + host;
    return writeAll(cred) ? 0 : 1;
}

// One byte at a time: nothing past the current request may be taken from the pipe.
bool readByte(char *c) {
    return read(0, c, 1) == 1;
}

int server(const Setting &s) {
    // Serves exit-after requests, or any number when that is negative.
    for (long served = 0; s.exitAfter < 0 || served < s.exitAfter; ++served) {
        std::string line;
        char c;
        while (readByte(&c) && c != '\n') line += c;
        // An empty line, or end of input before any byte, ends the server with 0 and no "exit" log
        // line.
        if (line.empty()) return 0;
        if (!s.logPath.empty()) std::ofstream(s.logPath, std::ios::app) << line << '\n';
        // Fields are separated by single blanks: an empty address leaves two in a row.
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t pos; (pos = line.find(' ', start)) != std::string::npos; start = pos + 1)
            fields.push_back(line.substr(start, pos - start));
        fields.push_back(line.substr(start));
        // A request with fewer than ten fields ends the server with 2.
        if (fields.size() < 10) return 2;
        // The sixth field gives the credential's length in bytes, from 0 to 65536; strtol makes a
        // non-number 0.
        long len = strtol(fields[5].c_str(), nullptr, 10);
        if (len < 0 || len > 65536) return 2;
        std::string cred;
        for (long i = 0; i < len; ++i) {
            if (!readByte(&c)) return 2;
            cred += c;
        }
        std::string expect = "yauth-" + fields[0] + "-";
        // Accepted when the credential starts with "yauth-", the first field and "-": first field
        // "1000" accepts "yauth-1000-hostA". The answer is one byte, '1' or '0', with no newline.
        bool ok = !s.refuse && cred.compare(0, expect.size(), expect) == 0;
        if (!writeAll(ok ? "1" : "0")) return 1;
    }
    // Done early: the output closes before the log says so, so that a reader of the log knows
    // the pipe is already at its end.
    close(1);
    if (!s.logPath.empty()) std::ofstream(s.logPath, std::ios::app) << "exit\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Setting s = readSetting();
    if (argc >= 3 && strcmp(argv[1], "-c") == 0) return client(s, argv[2]);
    if (argc >= 2 && strcmp(argv[1], "-s") == 0) return server(s);
    fprintf(stderr, "usage: yauth -c host | yauth -s\n");
    // With -h the usage goes out and the exit status is 0; any other use exits with 2.
    return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : 2;
}
