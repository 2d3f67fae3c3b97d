#pragma once
// ConfigLoader<N>: the navigation math library's text configuration. A configuration is "name: value"
// lines; an option counts only at the start of the text or of a line, and its value runs to the end of
// that line. The text comes from the file named by the first member (or straight from a caller), is
// bounded to kMaxTextSize and is outside input: nothing in it can make a read run past a buffer.
// Plain value of one owner.
#include <cstddef>
#include <string>

template <unsigned N> class ConfigLoader {
public:
    static_assert(N > 1, "room for a value and its terminator");
    static constexpr std::size_t kMaxTextSize = 1 << 20;

    virtual ~ConfigLoader() = default;
    // Reads the configuration; the base only loads the text of the file at path.
    virtual bool load() { return loadFile(); }

    // The file's text (at most kMaxTextSize bytes); false, with the text emptied, when it cannot be read.
    bool loadFile();
    void setText(std::string text) { fText = std::move(text); }
    const std::string& text() const { return fText; }

    // Finds "name:" at the start of the text or of a line, skips the colons, blanks and tabs after it
    // and copies the rest of the line (at most N - 1 characters) into out: true. Absent: out gets the
    // default (also cut to N - 1 characters), false. out always ends with a terminator.
    bool readOption(char (&out)[N], const char* name, const char* defaultText) const;

    char path[N] = {};
    bool verbose = false;

protected:
    ConfigLoader() = default;
    ConfigLoader(const ConfigLoader&) = default;
    ConfigLoader& operator=(const ConfigLoader&) = default;

private:
    std::string fText;
};

extern template class ConfigLoader<256u>;
