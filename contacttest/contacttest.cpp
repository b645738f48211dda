// contacttest: drives train 1 and stops trains 1 and 12 once the tested
// contact (module index 3, bit 0x04 of its first byte) is set.

#include <vantrocontrol.h>

#include <cstdlib>
#include <unistd.h>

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

int main(int argc, char **argv)
{
    int speed = 10;
    if (argc == 2)
        speed = atoi(argv[1]);
    TestStopOnContact(speed);
    return 0;
}
