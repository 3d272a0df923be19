// Stand-in of the outside upgrader. The real one fetches the new program from
// the address it is given and installs it ("/i", the program has closed) or
// offers it ("/s", the program goes on). This one appends one line to a
// record file: its arguments as a JSON array of strings, so a blank inside an
// argument stays visible. The file is $ZANT_RENEWER_RECORD, else
// renewer-record.txt in the temporary folder ($TMPDIR or /tmp).
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string JsonString(const char *Text)
{
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(Text); *p; ++p) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv)
{
    std::string path;
    if (const char *record = std::getenv("ZANT_RENEWER_RECORD"); record && *record) {
        path = record;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/renewer-record.txt";
    }
    std::string line = "[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ",";
        line += JsonString(argv[i]);
    }
    line += "]\n";
    std::FILE *out = std::fopen(path.c_str(), "a");
    if (!out) {
        std::fprintf(stderr, "Renewer: cannot write %s\n", path.c_str());
        return 1;
    }
    std::fputs(line.c_str(), out);
    std::fclose(out);
    std::fprintf(stderr, "Renewer (stand-in): %s", line.c_str());
    return 0;
}
