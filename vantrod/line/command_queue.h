// What the daemon has queued for the engine, bounded, and the feeder that hands it on.
//
// The engine's own queue takes whatever it is given and cannot replace a command
// once queued, so the daemon keeps its commands here and gives the engine the next
// one only as the one before has gone out: the engine holds what is on the line and
// nothing behind it, so the newest setting goes out next. While a
// train's setting waits here, a newer setting of the same train replaces it (a
// throttle sends dozens a second; only the last matters), so a stream of throttle
// updates never grows the queue.
//
// The engine polls the contacts only while its own queue is empty, so the feeder
// leaves it empty for one poll after each command: it gives the next command once
// that poll's last answer byte is under way, so the line goes from the poll's end to
// the command at once and the command is the newest setting at that moment. Every
// module's contacts are thus read at least once per poll and one command's time
// (plus a stop and a halt that overtook in between); a line
// that answers no poll for kPollPatience gets its commands as before.
//
// The bound is counted in bytes of line time: at 2400 baud with 11 bits a byte, 2 s
// of line time are 436 bytes (about 218 train settings or 145 element switchings).
// A command that would go beyond it is refused. The stop (power off) and a train's
// halt are never refused; they go to the front and overtake what waits. A stop that
// overtakes a command the engine still holds is given again behind it, so the stop
// is the last word on the line.
#ifndef VANTROD_COMMAND_QUEUE_H
#define VANTROD_COMMAND_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace vantrod {

struct LineCommand {
    enum class Kind { Go, Stop, Train, Element };
    Kind kind = Kind::Go;
    int id = 0;              // Train 1..80, Element 1..255
    bool reverse = false;    // Train: the direction command first (it also stops the train)
    int step = 0;            // Train: speed step 0..14
    bool function = false;   // Train
    bool priority = false;   // Stop always; Train: a halt
    bool straight = false;   // Element

    // Bytes the command takes on the line.
    size_t bytes() const;
};

class CommandQueue {
public:
    // 2 s of line time at 2400 baud, 11 bits a byte.
    static constexpr size_t kDefaultBound = 2000 * 2400 / 11 / 1000;

    enum class Push {
        Queued,  // waits at its place
        Merged,  // replaced the waiting setting of the same train (or a duplicate)
        Full,    // refused: beyond the bound
        Closed,  // refused: the queue takes nothing any more
    };

    explicit CommandQueue(size_t boundBytes = kDefaultBound);

    Push push(const LineCommand &command);

    // Blocks until a command waits (true; *priority: whether the first has priority) or
    // the queue is stopped (false).
    bool wait(bool *priority);
    bool frontIsStop() const;
    // Takes the first command waiting; false when none does.
    bool takeFront(LineCommand &out);

    // From now on push refuses with Closed, but for the stop, which drops what waits
    // without priority and goes first; what waits is still taken.
    void close();
    // take returns false from now on, also to a caller blocked in it; until resume.
    void stop();
    void resume();
    // Drops what waits; the count of commands dropped.
    size_t clear();

    // The feeder has given the command it took to the engine.
    void handed();

    size_t size() const;
    // Waiting, and the one taken while the feeder gives it to the engine.
    size_t pending() const;
    size_t bytes() const;
    size_t bound() const { return bound_; }
    // The most bytes that waited at once, and the commands refused for the bound.
    size_t highWater() const;
    size_t refused() const;

private:
    void insertPriority(const LineCommand &command);
    void grew();

    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LineCommand> waiting_;
    size_t bytes_ = 0;  // of the commands without priority
    size_t highWater_ = 0;
    size_t refused_ = 0;
    bool closed_ = false, stopped_ = false;
    bool handing_ = false;
};

// The engine as the feeder sees it.
class CommandSink {
public:
    virtual ~CommandSink() = default;
    // Commands the engine holds that have not started on the line.
    virtual size_t waiting() = 0;
    // Blocks until every command given has gone out (true), for at most about upTo
    // while the line makes no progress (false).
    virtual bool awaitIdle(std::chrono::milliseconds upTo) = 0;
    // Queues the command's words, with priority where it has one.
    virtual void issue(const LineCommand &command) = 0;
    // Polls answered so far.
    virtual unsigned long pollsAnswered() = 0;
    // Blocks until the poll after the mark (a count of pollsAnswered) is at its last
    // answer byte or answered (true), for at most about upTo (false).
    virtual bool awaitPollEnding(unsigned long mark, std::chrono::milliseconds upTo) = 0;
};

// A thread that moves commands from the queue to the engine.
class CommandFeeder {
public:
    // How long a command waits for the poll it leaves room for.
    static constexpr std::chrono::milliseconds kPollPatience{1000};

    // recheck: how long a priority command may wait while the line is held.
    CommandFeeder(CommandQueue &queue, CommandSink &sink,
                  std::chrono::milliseconds recheck = std::chrono::milliseconds(20));
    ~CommandFeeder();  // stops the queue and joins
    CommandFeeder(const CommandFeeder &) = delete;
    CommandFeeder &operator=(const CommandFeeder &) = delete;

    void start();
    void stop();

private:
    void run();
    // Whether the poll owed since the last command has reached its end (or gave up).
    bool pollTurn();

    CommandQueue &queue_;
    CommandSink &sink_;
    std::chrono::milliseconds recheck_;
    std::thread thread_;
    // The last command without priority given to the engine; only the feeder's thread.
    bool haveLast_ = false;
    LineCommand last_;
    // A poll is owed since the last command given; its mark once that command went out;
    // a stop, a halt went since the last poll.
    bool pollOwed_ = false;
    bool marked_ = false;
    unsigned long mark_ = 0;
    std::chrono::steady_clock::time_point owedSince_{};
    bool stopGone_ = false, haltGone_ = false;
};

} // namespace vantrod

#endif
