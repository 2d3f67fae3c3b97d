#pragma once
// Nmea: the NMEA 0183 sentences of a GNSS engine, logged by sentence type (level and privacy from
// Resources/GNSS/NmeaSentenceKeys.txt) and copied to an optional pipe that a diagnostic reader follows.
//
// Reading a sentence (engine text, any bytes): carriage returns and line feeds are removed wherever they
// are; the type key is the five characters after position 0 when the stripped text is longer than five,
// and for PGLOR the three characters at positions 9 to 11 when the text is longer than eleven. Nothing
// is read past the text's end, and the text is otherwise only copied.
//
// The pipe is a FIFO of mode 0600 in the private directory "<root>/tmp/nmea" (0700), never opened
// through a link: a name whose directory is "/tmp" (the name it has always had, "/tmp/pty.nmea") or that
// directory keeps its file name there; any other name is refused with a log line. Writes never block: a
// sentence that does not fit in the FIFO (no reader draining it) is dropped.
//
// Process-wide and not locked: the GNSS controller sets the pipe up and closes it around the time its
// device delivers sentences, and the sentences arrive on its silo.
#include <optional>
#include <string>
#include <string_view>

namespace Nmea {

constexpr const char* kDefaultPipeName = "/tmp/pty.nmea";

enum class Level { Debug, Important, Timed };
struct SentenceClass {
    bool isPrivate = true;
    Level level = Level::Debug;
};

// The type key of a stripped sentence ("" when it has none).
std::string key(std::string_view stripped);
// The key's properties; a key that is not listed, and no key, is private at debug level.
SentenceClass classify(std::string_view stripped);

// Logs one sentence with a one-character source tag and copies it to the pipe.
void lg(const std::string& sentence, char tag);
// The baseband GNSS controllers' entry point: lg with tag 'E'.
void logSentence(const std::string& sentence);

// Opens the pipe at path, replacing any pipe already open; closePipe closes and forgets it.
void setupPipe(std::string path);
void closePipe();

// The private directory of the pipe (full path below the root).
std::string pipeDirectory();
// Where a configured name is placed, or nothing when it is refused.
std::optional<std::string> pipePath(std::string_view name);

class Pipe {
public:
    // Opens (creating when missing) the FIFO for a configured name; fd() stays -1 when that fails.
    explicit Pipe(std::string path);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int fd() const { return fFd; }
    // The FIFO's full path ("" when refused).
    const std::string& path() const { return fPath; }

private:
    int fFd = -1;
    std::string fPath;
};

// The process's pipe, or null.
const Pipe* currentPipe();

} // namespace Nmea
