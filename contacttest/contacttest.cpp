// contacttest: drives train 1 and stops trains 1 and 12 once the tested
// contact (module index 3, bit 0x04 of its first byte) is set.

#include <vantrocontrol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Speed steps fit the four bits above the train's address in the command word.
static const int kMaxSpeed = 15;

static void TestStopOnContactStatusCallback(_STATUS newStatus, _STATUS /*previousStatus*/)
{
    if (newStatus.data[6] & 0x04) {
        RailEnqueueCommand(0x0001, 0, nullptr, 0);
        RailEnqueueCommand(0x000C, 0, nullptr, 0);
    }
}

static void TestStopOnContact(int speed)
{
    RailInitialize(0x3F8, 0, 70, 4, TestStopOnContactStatusCallback);
    RailEnqueueCommand((static_cast<unsigned int>(speed) << 8) | 0x01, 0, nullptr, 0);
    sleep(15);
    RailFinalize();
}

static void printUsage()
{
    printf("Usage: contacttest [speed]\n"
           "Sets train 1 to speed step speed (0 to 15, default 10), stops trains 1 and 12\n"
           "when contact 14 of S88 module 3 is set, and ends after 15 seconds.\n");
    fflush(stdout);
}

int main(int argc, char **argv)
{
    int speed = 10;
    if (argc == 2) {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
            printUsage();
            return 0;
        }
        speed = atoi(argv[1]);
        if (speed < 0 || speed > kMaxSpeed) {
            fprintf(stderr, "contacttest: speed %s is not a speed step from 0 to 15\n", argv[1]);
            return 2;
        }
    }
    TestStopOnContact(speed);
    return 0;
}
