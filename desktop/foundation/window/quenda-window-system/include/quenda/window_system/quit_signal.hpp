#pragma once

// SIGINT and SIGTERM as a readable descriptor: the process's loops end on them with code 0.
// One pipe serves the process; the handlers are installed while at least one listener lives,
// and a quit left over from an earlier listener is forgotten when the first one starts.

namespace quenda::window_system {

class QuitListener {
public:
    QuitListener();
    ~QuitListener();
    QuitListener(const QuitListener&) = delete;
    QuitListener& operator=(const QuitListener&) = delete;

    // Readable once a quit signal has arrived.
    [[nodiscard]] int fd() const;
    // Forgets the signals read so far.
    void drain() const;
};

}  // namespace quenda::window_system
