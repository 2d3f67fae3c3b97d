/*
 * Reads a line-based text format in which the caller asks for each line by its key. The typed
 * readers fetch their line through next, convert the expected values and let finish reject
 * leftovers; header builds on numbers. They share one position in fLines, so calls must follow the
 * order of the text, and a failed call does not rewind.
 */
#include "Daemon/Motion/Workout/QJModelText.h"

#include "Platform/Root/PVResources.h"

#include <cmath>
#include <fstream>
#include <limits>

bool QJModelText::next(const char* key, std::istringstream& fields, std::string& error) {
    std::string line;
    while (std::getline(fLines, line)) {
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        fields.str(line);
        std::string name;
        fields >> name;
        // The line is already consumed here, so a mismatch cannot be retried with another key.
        if (name != key) {
            error = std::string("expected the line \"") + key + "\"";
            return false;
        }
        return true;
    }
    error = std::string("no line \"") + key + "\"";
    return false;
}

bool QJModelText::finish(const char* key, std::istringstream& fields, std::string& error) {
    std::string rest;
    if (fields >> rest) {
        error = std::string("trailing text on the line \"") + key + "\"";
        return false;
    }
    return true;
}

bool QJModelText::numbers(const char* key, float* values, std::size_t count, std::string& error) {
    std::istringstream fields;
    if (!next(key, fields, error))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        double d;
        // The range is checked on the double, before narrowing: 1e39 fits a double but exceeds the
        // largest float. Values ahead of a bad one are already stored.
        if (!(fields >> d) || !std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
            error =
                std::string("the line \"") + key + "\" needs " + std::to_string(count) + " finite numbers";
            return false;
        }
        values[i] = float(d);
    }
    return finish(key, fields, error);
}

bool QJModelText::integers(const char* key, int32_t* values, std::size_t count, int32_t lowest,
                           int32_t highest, std::string& error) {
    std::istringstream fields;
    if (!next(key, fields, error))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        long long v;
        // The peek stops 3.5 from passing as 3: extraction ends at the dot, which is neither a
        // space nor the end of the line.
        if (!(fields >> v) || v < lowest || v > highest ||
            (fields.peek() != std::char_traits<char>::eof() && !std::isspace(fields.peek()))) {
            error = std::string("the line \"") + key + "\" needs " + std::to_string(count) +
                    " whole numbers from " + std::to_string(lowest) + " to " + std::to_string(highest);
            return false;
        }
        values[i] = int32_t(v);
    }
    return finish(key, fields, error);
}

bool QJModelText::header(const char* name, std::string& error) {
    float version = 0;
    if (!numbers(name, &version, 1, error))
        return false;
    if (version != 1) {
        error = "unknown version";
        return false;
    }
    return true;
}

bool QJModelText::end(std::string& error) {
    std::string line;
    while (std::getline(fLines, line)) {
        const std::size_t start = line.find_first_not_of(" \t\r");
        // Blank and comment lines may still follow the last value line.
        if (start != std::string::npos && line[start] != '#') {
            error = "trailing text";
            return false;
        }
    }
    return true;
}

bool QJModelText::readResource(std::string_view name, std::string& path, std::string& text,
                               std::string& error) {
    path = PVResources::path(name);
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    // A file that cannot be opened leaves the stream failed, so text keeps its old value; path is
    // set either way.
    if (!in) {
        error = "cannot be read";
        return false;
    }
    text = contents.str();
    return true;
}
