// What the filter graph asks of its host: layers, memory blocks, the
// parallel-for and thread count, cancellation and progress.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/HostServices.h"
#include "ip/core/Layer.h"

namespace VQ::IP {

class MemoryImplement {
public:
    virtual ~MemoryImplement() = default;
    virtual uint8_t* Data() = 0;
    virtual uint64_t Size() = 0;
    virtual void Free() = 0;
    virtual void Allocate(uint64_t n) = 0;
};

using Memory = std::unique_ptr<MemoryImplement>;

class Host {
public:
    // Four nested levels, innermost first, that map a node's progress into
    // thousandths of the whole render.
    struct ProgressState {
        struct Level {
            uint64_t index = 0;
            uint64_t count = 0;
            uint64_t weight = 0;
            uint8_t keep = 0;
        };
        Level level[4];
        // Maps (done, total) through the levels, innermost outwards.
        void Map(uint64_t& done, uint64_t& total) const;
    };

    virtual ~Host() = default;
    // One render at a time per host: the progress record and the host's
    // progress counters follow one render, so a render holds this lock from
    // its request to its end and a second render on the same host waits for
    // it. A render nested in a render on the same thread shares the lock.
    // Hosts over one deliverable host share that host's lock; renders that
    // must run side by side use a host each.
    virtual std::recursive_mutex& RenderLock() { return renderLock_; }
    virtual std::unique_ptr<LayerImplement> WrapLayerImplement(void* hostLayer) = 0;
    virtual std::unique_ptr<LayerImplement> NewLayerImplement() = 0;
    virtual std::unique_ptr<MemoryImplement> NewMemoryImplement() = 0;
    virtual ProgressState* GetProgressState() = 0;
    using BandFunction = ::VQ::Host::System::BandFunction;
    virtual int ParallelFor(BandFunction fn, void* user, uint64_t n) = 0;
    virtual uint64_t ThreadCount() = 0;
    virtual void SetThreadCount(uint64_t n) = 0;
    virtual int ProcessorCount() = 0;
    // Throws VQ::Interrupted when cancelled; band 0 counts a step of progress.
    virtual void CheckInterrupt(uint64_t band) = 0;
    // Throws VQ::Interrupted when cancelled; band 0 shows the mapped progress.
    virtual void Progress(uint64_t band, uint64_t done, uint64_t total) = 0;

    // The band count of a pass over extent rows (or columns): the host's
    // thread count, but never more bands than rows, so that no thread is
    // started for an empty band. 0 (a host that runs nothing) stays 0.
    uint64_t BandsFor(int64_t extent)
    {
        const uint64_t threads = ThreadCount();
        if (threads == 0)
            return 0;
        return extent < 1 ? 1 : std::min<uint64_t>(threads, static_cast<uint64_t>(extent));
    }

    LayerPtr WrapLayer(void* hostLayer) { return std::make_shared<Layer>(WrapLayerImplement(hostLayer)); }
    LayerPtr NewLayer() { return std::make_shared<Layer>(NewLayerImplement()); }
    Memory NewMemory() { return NewMemoryImplement(); }
    Memory NewMemoryOfSize(uint64_t n)
    {
        Memory m = NewMemory();
        m->Allocate(n);
        return m;
    }

private:
    std::recursive_mutex renderLock_;
};

// A parallel-for band function that calls member M of the object passed as
// the user pointer with (band index, band count).
template <class T, void (T::*M)(uint64_t, uint64_t)>
int MemberBand(uint64_t i, uint64_t n, uint64_t, void* self)
{
    (static_cast<T*>(self)->*M)(i, n);
    return 0;
}

// A pass's lines (or groups of lines) cut into a few parts a band, which the
// bands take in turn: band i renders part i, then whichever part no band has
// taken yet. A thread the machine holds up (a busy neighbour of a virtual
// machine, a page fault) then holds up no more than a part, where with one
// share a band it held up the whole pass; and every band still renders, so a
// band's index names work that runs and band 0 reports progress and asks
// about a cancel as before. With one band, or no more units than bands, band
// i renders share i of n alone. No part is empty.
class PassParts {
public:
    static constexpr uint64_t kPerBand = 4;

    // A pass of `bands` bands (the parallel-for's count) over `extent` units.
    void Start(uint64_t bands, int64_t extent)
    {
        parts_ = bands < 2 ? bands : std::min<uint64_t>(bands * kPerBand, static_cast<uint64_t>(std::max<int64_t>(extent, 1)));
        next_.store(bands);
    }
    // Band i of n: render(k, count) renders part k of count.
    template <class Render>
    void Run(uint64_t i, uint64_t n, const Render& render)
    {
        if (parts_ <= n) {
            render(i, n);
            return;
        }
        render(i, parts_);
        for (uint64_t k; (k = next_.fetch_add(1)) < parts_;)
            render(k, parts_);
    }

private:
    uint64_t parts_ = 0;
    std::atomic<uint64_t> next_{0};
};

// Band 0's progress over the parts it takes of one pass. A kernel reports
// the place of a line within the part it renders (of the part's lines or of
// the pass's); across parts taken in turn those places start again, and the
// bar would go back with every part. The band adds the lines of the parts it
// rendered before, so that its reports make one count over the pass's lines
// that only rises: (lines done before + place in the part, lines of the pass).
// One count lives on the stack of each band's call; a part names it for the
// reports made on its thread while the part renders.
class BandLineCount {
public:
    explicit BandLineCount(uint64_t passLines) : passLines_(passLines) {}
    BandLineCount(const BandLineCount&) = delete;
    BandLineCount& operator=(const BandLineCount&) = delete;

    // While a part of `lines` lines renders on this thread.
    class Part {
    public:
        Part(BandLineCount& count, uint64_t lines) : count_(count), outer_(current_)
        {
            count_.partLines_ = lines;
            current_ = &count_;
        }
        ~Part()
        {
            count_.before_ += count_.partLines_;
            count_.partLines_ = 0;
            current_ = outer_;
        }
        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;

    private:
        BandLineCount& count_;
        BandLineCount* outer_;
    };

    // A kernel's (done, total) within the part running on this thread, as the
    // band's count over the pass; unchanged outside a part.
    static void Map(uint64_t& done, uint64_t& total)
    {
        if (const BandLineCount* c = current_) {
            done = c->before_ + std::min(done, c->partLines_);
            total = std::max(c->passLines_, done);
        }
    }

private:
    uint64_t passLines_;
    uint64_t before_ = 0;
    uint64_t partLines_ = 0;
    static inline thread_local BandLineCount* current_ = nullptr;
};

} // namespace VQ::IP

namespace VQ::Image {

// The progress sink the pixel kernels call; the base does nothing.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void Update(uint64_t /*done*/, uint64_t /*total*/) {}
};

template <class H>
class HostProgress;

// Progress of one band, forwarded to the host.
template <>
class HostProgress<VQ::IP::Host> : public Progress {
public:
    HostProgress(VQ::IP::Host& host, uint64_t band) : host_(&host), band_(band) {}
    void Update(uint64_t done, uint64_t total) override
    {
        VQ::IP::BandLineCount::Map(done, total);
        host_->Progress(band_, done, total);
    }

private:
    VQ::IP::Host* host_;
    uint64_t band_;
};

} // namespace VQ::Image
