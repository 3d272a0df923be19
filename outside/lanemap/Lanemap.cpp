// The stand-in of the outside library that tells the program where the online
// service is. Its values come from lanemap.ini beside the program (see
// <zant/Lanemap.h>); without the file it points at the demo service simulator
// on this computer.
//
// Returned texts are never freed: a caller on another thread may still be
// copying a text while the file is read again, so a changed value gets a new
// buffer and the old one stays (a few bytes per change of the file).
#include <zant/Lanemap.h>

#include "VersionBlock.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

ZANT_VERSION_BLOCK("CompanyName\0Zant\0"
                   "FileDescription\0Lanemap stand-in: addresses of the online song service\0"
                   "FileVersion\0" "1.0.0.0\0"
                   "InternalName\0Lanemap\0"
                   "OriginalFileName\0libLanemap.so\0"
                   "ProductName\0zantKova\0"
                   "ProductVersion\0" "1.0.0.0\0"
                   "Comments\0Values from lanemap.ini beside the program\0");

namespace {

// The demo service simulator on its fixed ports (portals 18601-18603, detect
// page 18609, web site 18600), the same as the lanemap.ini shipped beside the
// program.
const char *const DefaultProtocolUrls =
    "http://127.0.0.1:18601/gateway,http://127.0.0.1:18602/gateway,http://127.0.0.1:18603/gateway";
const char *const DefaultDetectUrl = "http://127.0.0.1:18609/detect";
const char *const DefaultCookieDomain = "http://127.0.0.1:18600/";
const int32_t DefaultRepeatCount = 2;

struct TState
{
    std::mutex Lock;
    bool Loaded = false;
    std::string Path;
    bool Exists = false;
    std::string Content;
    const char16_t *ProtocolUrls = nullptr;
    const char16_t *DetectUrl = nullptr;
    const char16_t *CookieDomain = nullptr;
    int32_t RepeatCount = DefaultRepeatCount;
    std::vector<std::unique_ptr<std::u16string>> Texts; // every text ever handed out
};

TState &State()
{
    static TState *state = new TState;  // never destroyed: callers may run during exit
    return *state;
}

std::string ProgramFolder()
{
    if (const char *overridden = std::getenv("ZANT_PROGRAM_DIR"); overridden && *overridden)
        return overridden;
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        return ".";
    std::string path(buffer, size_t(length));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The whole file (a few hundred bytes); false when it cannot be read.
bool ReadWhole(const std::string &Path, std::string &Content)
{
    std::ifstream file(Path, std::ios::binary);
    if (!file)
        return false;
    Content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

std::string Trim(const std::string &Text)
{
    size_t begin = 0, end = Text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(Text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(Text[end - 1])))
        --end;
    return Text.substr(begin, end - begin);
}

std::string Lower(std::string Text)
{
    for (char &c : Text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// UTF-8 to UTF-16; a byte that does not begin a valid sequence becomes U+FFFD.
std::u16string Utf16(const std::string &Text)
{
    std::u16string out;
    const auto *bytes = reinterpret_cast<const unsigned char *>(Text.data());
    const size_t size = Text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        char32_t code = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xF5) {
            const size_t need = lead < 0xE0 ? 2 : (lead < 0xF0 ? 3 : 4);
            bool valid = i + need <= size;
            char32_t value = lead & (0xFF >> (need + 1));
            for (size_t k = 1; valid && k < need; ++k) {
                valid = (bytes[i + k] & 0xC0) == 0x80;
                value = (value << 6) | (bytes[i + k] & 0x3F);
            }
            const char32_t minimum = need == 2 ? 0x80 : (need == 3 ? 0x800 : 0x10000);
            if (valid && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                code = value;
                length = need;
            }
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(char16_t(0xD800 + (code >> 10)));
            out.push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(char16_t(code));
        }
        i += length;
    }
    return out;
}

// The [Lanemap] section: keys compared without case, the first occurrence
// wins, lines starting with ';' or '#' are comments, one pair of surrounding
// double quotes is removed.
struct TIniValues
{
    bool HasProtocolUrls = false, HasDetectUrl = false, HasCookieDomain = false, HasRepeatCount = false;
    std::string ProtocolUrls, DetectUrl, CookieDomain;
    int32_t RepeatCount = DefaultRepeatCount;
};

TIniValues ParseIni(const std::string &Content)
{
    TIniValues values;
    std::istringstream file(Content);
    std::string line;
    bool inSection = false;
    bool first = true;
    while (std::getline(file, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        first = false;
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inSection = close != std::string::npos && Lower(Trim(line.substr(1, close - 1))) == "lanemap";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos)
            continue;
        const std::string key = Lower(Trim(line.substr(0, equals)));
        std::string value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (key == "protocolurls" && !values.HasProtocolUrls) {
            values.HasProtocolUrls = true;
            values.ProtocolUrls = value;
        } else if (key == "detecturl" && !values.HasDetectUrl) {
            values.HasDetectUrl = true;
            values.DetectUrl = value;
        } else if (key == "cookiedomain" && !values.HasCookieDomain) {
            values.HasCookieDomain = true;
            values.CookieDomain = value;
        } else if (key == "repeatcount" && !values.HasRepeatCount) {
            char *end = nullptr;
            errno = 0;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (!value.empty() && end && *end == '\0' && errno == 0 && number >= INT32_MIN && number <= INT32_MAX) {
                values.HasRepeatCount = true;
                values.RepeatCount = int32_t(number);
            }
        }
    }
    return values;
}

// Keeps Current when its text is unchanged, else hands out a new buffer.
const char16_t *Remember(TState &State, const char16_t *Current, const std::string &Utf8)
{
    std::u16string text = Utf16(Utf8);
    if (Current && text == Current)
        return Current;
    State.Texts.push_back(std::make_unique<std::u16string>(std::move(text)));
    return State.Texts.back()->c_str();
}

// The state, read again when the file's content or the folder changed (the
// content is compared, not the file's time, which is too coarse to see two
// writes close together). Locked by the caller.
TState &Current()
{
    TState &state = State();
    const std::string path = ProgramFolder() + "/lanemap.ini";
    std::string content;
    const bool exists = ReadWhole(path, content);
    if (state.Loaded && path == state.Path && exists == state.Exists && content == state.Content)
        return state;
    const TIniValues values = exists ? ParseIni(content) : TIniValues();
    state.ProtocolUrls = Remember(state, state.ProtocolUrls, values.HasProtocolUrls ? values.ProtocolUrls : DefaultProtocolUrls);
    state.DetectUrl = Remember(state, state.DetectUrl, values.HasDetectUrl ? values.DetectUrl : DefaultDetectUrl);
    state.CookieDomain = Remember(state, state.CookieDomain, values.HasCookieDomain ? values.CookieDomain : DefaultCookieDomain);
    state.RepeatCount = values.HasRepeatCount ? values.RepeatCount : DefaultRepeatCount;
    state.Path = path;
    state.Exists = exists;
    state.Content = std::move(content);
    state.Loaded = true;
    return state;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) const char16_t *GetProtocolUrls(void)
{
    std::lock_guard lock(State().Lock);
    return Current().ProtocolUrls;
}

__attribute__((visibility("default"))) const char16_t *GetDetectUrlDefault(void)
{
    std::lock_guard lock(State().Lock);
    return Current().DetectUrl;
}

__attribute__((visibility("default"))) const char16_t *GetCookieDomain(void)
{
    std::lock_guard lock(State().Lock);
    return Current().CookieDomain;
}

__attribute__((visibility("default"))) int32_t GetRepeatCount(void)
{
    std::lock_guard lock(State().Lock);
    return Current().RepeatCount;
}

} // extern "C"
