// A small model of the layout's central interface behind the scripted UART: it reads the PC's
// bytes with the interface's grammar, holds clear to send low after each byte (and while it
// answers), answers polls, keeps its solenoid, and can lose bytes or be switched off and on.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "vantro_handshake.h"
#include "vantro_uart16550.h"

namespace enginetest {

struct FakeInterface {
    vantro::line::CommandFraming framing;
    bool answers = true;        // polls are answered
    unsigned dropNext = 0;      // bytes from the PC it loses (framing errors on its side)
    std::deque<uint8_t> answer;  // answer bytes not yet read by the PC
    unsigned ctsLowReads = 0;   // modem status reads for which clear to send stays low
    bool rose = false;          // clear to send came back: the next read shows the delta
    bool solenoidOn = false;
    int restartAfter = -1;      // switched off and on right after this byte: it forgets it
    unsigned offReads = 0;      // modem status reads it stays off for
    std::vector<uint32_t> words;  // every word decoded: one byte or first << 8 | second
    std::vector<uint8_t> bytes;   // every byte the PC sent after the set-up
    unsigned setupLeft = 7;       // the set-up's register writes, not for the interface

    // The UART's side, for a scripted device's write hook and reader.
    void written(unsigned offset, uint8_t value)
    {
        if (setupLeft > 0) {
            --setupLeft;
            return;
        }
        if (offset == vantro::uart::kRbr)
            fromPc(value);
    }
    uint8_t read(unsigned offset)
    {
        switch (offset) {
        case vantro::uart::kMsr: return modemStatus();
        case vantro::uart::kLsr: return lineStatus();
        case vantro::uart::kRbr: return data();
        default: return 0;
        }
    }

    void fromPc(uint8_t b)
    {
        bytes.push_back(b);
        ctsLowReads = 2;
        if (restartAfter == b) {
            restartAfter = -1;
            framing.reset();
            ctsLowReads = offReads;
            return;
        }
        if (dropNext > 0) {
            --dropNext;
            return;
        }
        const vantro::line::Decoded d = framing.feed(b);
        if (d.kind == vantro::line::Decoded::Kind::Poll) {
            if (answers)
                for (unsigned i = 0; i < d.answerBytes; ++i)
                    answer.push_back(static_cast<uint8_t>(0x40 + i));
            return;
        }
        if (d.kind == vantro::line::Decoded::Kind::WordStart)
            return;
        words.push_back(d.word);
        const unsigned high = d.word >> 8;
        if (d.kind == vantro::line::Decoded::Kind::OneByte && d.word == 0x20)
            solenoidOn = false;
        else if (d.kind == vantro::line::Decoded::Kind::Word && (high == 0x21 || high == 0x22))
            solenoidOn = true;
    }
    uint8_t modemStatus()
    {
        if (ctsLowReads > 0) {
            --ctsLowReads;
            rose = true;
            return 0;
        }
        if (!answer.empty())
            return 0;  // low while it answers
        const uint8_t delta = rose ? vantro::uart::kMsrDeltaCts : 0;
        rose = false;
        return static_cast<uint8_t>(vantro::uart::kMsrCts | delta);
    }
    uint8_t lineStatus() const
    {
        const bool ready = !answer.empty() && ctsLowReads == 0;
        return static_cast<uint8_t>(vantro::uart::kLsrThrEmpty | vantro::uart::kLsrTxEmpty | (ready ? vantro::uart::kLsrDataReady : 0));
    }
    uint8_t data()
    {
        if (answer.empty())
            return 0;
        const uint8_t b = answer.front();
        answer.pop_front();
        return b;
    }
};


} // namespace enginetest
