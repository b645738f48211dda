// Built against the installed engine with find_package(Vantro): queues a train command with
// a completion function and waits for it and for the contact the train reaches.
#include <vantrocontrol.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {
std::mutex lock;
std::condition_variable changed;
unsigned long completedWith = 0;
bool contactSet = false;

void onCompletion(unsigned int result, unsigned long userValue)
{
    std::lock_guard<std::mutex> guard(lock);
    if (result == 0)
        completedWith = userValue;
    changed.notify_all();
}

void onStatus(_STATUS now, _STATUS)
{
    std::lock_guard<std::mutex> guard(lock);
    if (now.data[1] & 0x80)  // module 0, contact 1
        contactSet = true;
    changed.notify_all();
}
}  // namespace

int main()
{
    if (RCSTATUS rc = RailInitialize(0x3F8, 0, 0, 4, onStatus); rc != RC_SUCCESS) {
        std::fprintf(stderr, "RailInitialize: 0x%x\n", rc);
        return 1;
    }
    if (RCSTATUS rc = RailEnqueueCommand(0x1A01, 0, onCompletion, 42); rc != RC_SUCCESS) {
        std::fprintf(stderr, "RailEnqueueCommand: 0x%x\n", rc);
        return 1;
    }
    bool done;
    {
        std::unique_lock<std::mutex> guard(lock);
        // Hang guard only.
        done = changed.wait_for(guard, std::chrono::seconds(60),
                                [] { return completedWith == 42 && contactSet; });
    }
    if (RCSTATUS rc = RailFinalize(); rc != RC_SUCCESS) {
        std::fprintf(stderr, "RailFinalize: 0x%x\n", rc);
        return 1;
    }
    if (!done) {
        std::fprintf(stderr, "completion %lu, contact %d\n", completedWith, contactSet);
        return 1;
    }
    std::printf("c++ client: command completed, contact 0-1 set\n");
    return 0;
}
