#pragma once
// pvtest::FileSizeLimit: while it lives, no file of the process may grow past limit bytes: a write that
// would is cut short at the limit and the next fails with EFBIG, as on a disk that fills (the signal
// that would end the process is ignored meanwhile). For tests of what writers do with a short write.
#include <csignal>
#include <sys/resource.h>

namespace pvtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &fPrevious);
        fPreviousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = fPrevious;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &fPrevious);
        signal(SIGXFSZ, fPreviousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit fPrevious{};
    void (*fPreviousHandler)(int) = SIG_DFL;
};

} // namespace pvtest
