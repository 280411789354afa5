/*
 * Draws a call sequence from a 64-bit seed so that the same seed and features always give the same
 * steps. refill fills a round with each enabled kind as often as its share says and shuffles it,
 * next hands the round out one kind at a time, and drawn turns each kind into a Step with slot and
 * variant numbers. drawn tracks which handler slots and tables the sequence has made so far: a
 * step that needs a missing handler becomes make, one that needs a missing table becomes
 * new_table, and a make with no free slot becomes destroy. calls_of prices a step in calls for the
 * budget, and seconds_of_duration gives the seconds of a time_passes step.
 */
#include "contract/steps.h"

#include <array>
#include <utility>

namespace handler_inspect::contract {

namespace {

using Kind = Step::Kind;

/// How often each kind of step comes in a round of steps.
struct Share {
    // The kind this share adds to each round.
    Kind kind;
    // How many copies of the kind a round holds, so its weight against the round's total.
    int times;
};
// With every feature on, a round holds 39 kinds, so probe and get_state each come about four times
// in 39. Without framework_controls there are two fewer (seed and make_refused), without threads
// two fewer (together and churn), and without the clock one fewer.
constexpr Share shares[] = {
    {Kind::make, 2},
    {Kind::make_out_of_memory, 1},
    {Kind::make_refused, 1},
    {Kind::destroy, 1},
    {Kind::exterminator_null, 1},
    {Kind::probe, 4},
    {Kind::probe_aside, 2},
    {Kind::probe_out_of_memory, 1},
    {Kind::get_state, 4},
    {Kind::logon, 3},
    {Kind::get_states, 1},
    {Kind::logoff, 2},
    {Kind::init, 1},
    {Kind::fini, 1},
    {Kind::update_options, 2},
    {Kind::repeat, 2},
    {Kind::time_passes, 1},
    {Kind::seed, 1},
    {Kind::new_table, 2},
    {Kind::drop_table, 1},
    {Kind::hold, 1},
    {Kind::release_held, 1},
    {Kind::life, 1},
    {Kind::together, 1},
    {Kind::churn, 1},
};

/// The variants each argument has (see world.cpp, which resolves them).
constexpr unsigned name_variants = 6;
// Each bound goes to below, so a variant is always in 0 to bound - 1; world.cpp wraps any larger
// number around its own table of the same size.
constexpr unsigned string_variants = 4;
constexpr unsigned logon_variants = 6;
constexpr unsigned states_variants = 3;
constexpr unsigned init_variants = 2;
constexpr unsigned update_variants = 3;
constexpr unsigned table_variants = 6;
constexpr unsigned seed_variants = 3;
constexpr unsigned duration_variants = 5;
constexpr unsigned slot_variants = 4;
// A repeat step's count is one of these, quartered when the repeated call is a probe.
constexpr std::array<unsigned, 3> repeat_counts = {30, 300, 1200};

} // namespace

// state_ starts as the seed itself, and every later choice comes from draw, so a generator rebuilt
// with the same seed and features replays the same sequence.
Generator::Generator(std::uint64_t seed, const Features& features)
    : state_(seed), features_(features)
{
}

// The only state is state_, which moves on by a fixed step on each call; the shifts and
// multiplications then spread that value over all 64 bits.
std::uint64_t Generator::draw()
{
    // splitmix64: small, fast, and the same everywhere.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

// Reduces a draw modulo bound, giving 0 to bound - 1; every caller passes a nonzero bound.
unsigned Generator::below(unsigned bound)
{
    return static_cast<unsigned>(draw() % bound);
}

void Generator::refill()
{
    // A round starts empty; each enabled share adds its kind `times` times.
    round_.clear();
    for (const auto& share : shares) {
        // seed and make_refused act through the framework's controls, so they come only when those
        // controls are there.
        const bool wanted = (share.kind != Kind::seed && share.kind != Kind::make_refused) ||
                            features_.framework_controls;
        // together and churn start threads of their own, so they are left out when threads are not
        // wanted.
        const bool threaded = share.kind == Kind::together || share.kind == Kind::churn;
        if (!wanted || (threaded && !features_.threads) ||
            (share.kind == Kind::time_passes && !features_.clock)) {
            continue;
        }
        for (int i = 0; i < share.times; ++i) {
            round_.push_back(share.kind);
        }
    }
    // Shuffles from the end: position i - 1 swaps with a drawn position from 0 to i - 1. The swap
    // positions come from the same generator, so the shuffled order also follows from the seed.
    for (std::size_t i = round_.size(); i > 1; --i) {
        std::swap(round_[i - 1], round_[below(static_cast<unsigned>(i))]);
    }
    // next reads from the start of the new round.
    at_ = 0;
}

// Collects the live slots in order and draws one of them, or gives -1 when no slot is live. For
// example, live_ {false, true, false, true} gives live {1, 3} with count 2, and below(2) picks
// slot 1 or slot 3.
int Generator::live_handler()
{
    std::array<int, handler_slots> live{};
    std::size_t count = 0;
    for (int slot = 0; slot < handler_slots; ++slot) {
        if (live_.at(static_cast<std::size_t>(slot))) {
            live.at(count++) = slot;
        }
    }
    return count == 0 ? -1 : live.at(below(static_cast<unsigned>(count)));
}

// Refills when the round is used up, including on the first call, when at_ and the empty round's
// size are both 0.
Step Generator::next()
{
    if (at_ == round_.size()) {
        refill();
    }
    return drawn(round_[at_++]);
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per kind
Step Generator::drawn(Kind kind)
{
    // The step keeps its default count of 1 unless a case below sets another.
    Step step;
    step.kind = kind;
    // These kinds need no existing handler: they make one, act on tables, the clock or the seed,
    // or, like life and churn, make handlers of their own.
    const bool needs_handler =
        kind != Kind::make && kind != Kind::make_out_of_memory && kind != Kind::make_refused &&
        kind != Kind::exterminator_null && kind != Kind::time_passes && kind != Kind::seed &&
        kind != Kind::new_table && kind != Kind::drop_table && kind != Kind::hold &&
        kind != Kind::release_held && kind != Kind::life && kind != Kind::churn;
    // Drawn for every step, needed or not, so each call of drawn uses the same draws in the same
    // order. Moving or skipping a draw changes every later step of a seed.
    int handler = live_handler();
    if (needs_handler && handler < 0) {
        // With no live handler, a step that needs one becomes a make, which also supplies the
        // handler for later steps.
        step.kind = kind = Kind::make;
    }
    const bool wants_table = kind == Kind::probe || kind == Kind::probe_aside ||
                             kind == Kind::probe_out_of_memory || kind == Kind::hold;
    // A table slot is drawn for every step, even for kinds that ignore it, which keeps the order
    // of draws fixed.
    step.table = static_cast<std::uint8_t>(below(table_slots));
    // A probe or hold on a table the sequence has not made yet becomes new_table on that slot. The
    // probe is not retried; later steps may draw it again.
    if (wants_table && !table_made_.at(step.table)) {
        step.kind = Kind::new_table; // the table comes first
        kind = Kind::new_table;
    }
    switch (kind) {
    case Kind::make:
    case Kind::make_out_of_memory:
    case Kind::make_refused: {
        int free = -1;
        // Takes the lowest free slot, or leaves free at -1 when all four are live.
        for (int slot = 0; slot < handler_slots && free < 0; ++slot) {
            free = live_.at(static_cast<std::size_t>(slot)) ? -1 : slot;
        }
        // handler is a live slot here, since every slot is taken and live_handler drew one.
        if (free < 0) { // every slot taken: make room
            step.kind = Kind::destroy;
            step.handler = static_cast<std::uint8_t>(handler);
            live_.at(static_cast<std::size_t>(handler)) = false;
            break;
        }
        step.handler = static_cast<std::uint8_t>(free);
        step.variant = static_cast<std::uint16_t>(below(slot_variants));
        // make_refused leaves the slot free, as no handler comes of it; make and
        // make_out_of_memory mark the slot live.
        live_.at(static_cast<std::size_t>(free)) =
            kind == Kind::make || kind == Kind::make_out_of_memory;
        break;
    }
    case Kind::destroy:
        if (handler < 0) {
            step.kind = Kind::exterminator_null;
            break;
        }
        step.handler = static_cast<std::uint8_t>(handler);
        live_.at(static_cast<std::size_t>(handler)) = false;
        break;
    case Kind::exterminator_null: break;
    case Kind::probe:
    case Kind::probe_aside: step.handler = static_cast<std::uint8_t>(handler); break;
    case Kind::probe_out_of_memory:
        step.handler = static_cast<std::uint8_t>(handler);
        // The index, 0 to 7, of the allocation in the probe that is made to fail.
        step.count = static_cast<std::uint16_t>(below(8));
        break;
    case Kind::get_state:
        step.handler = static_cast<std::uint8_t>(handler);
        // Packs the name variant into the value divided by 8 and the earlier string into the low
        // bits. For example, name 3 and string 2 give 26; world.cpp reads 26 / 8 = 3 and 26 % 4 =
        // 2.
        step.variant =
            static_cast<std::uint16_t>(below(name_variants) * 8 + below(string_variants));
        break;
    case Kind::logon:
        step.handler = static_cast<std::uint8_t>(handler);
        step.variant = static_cast<std::uint16_t>(below(logon_variants));
        break;
    case Kind::get_states:
        step.handler = static_cast<std::uint8_t>(handler);
        step.variant = static_cast<std::uint16_t>(below(states_variants));
        break;
    case Kind::logoff:
        step.handler = static_cast<std::uint8_t>(handler);
        step.variant = static_cast<std::uint16_t>(below(name_variants));
        break;
    case Kind::init:
        step.handler = static_cast<std::uint8_t>(handler);
        step.variant = static_cast<std::uint16_t>(below(init_variants));
        break;
    case Kind::fini: step.handler = static_cast<std::uint8_t>(handler); break;
    case Kind::update_options:
        step.handler = static_cast<std::uint8_t>(handler);
        step.variant = static_cast<std::uint16_t>(below(update_variants));
        break;
    case Kind::repeat: {
        const std::array<Kind, 4> repeated = {Kind::logon, Kind::get_state, Kind::probe_aside,
                                              Kind::logoff};
        // The repeated call is drawn as an ordinary step, so it may itself have become a make (no
        // live handler) or a new_table (its table missing).
        Step part = drawn(one_of(repeated));
        step.kind = Kind::repeat;
        step.handler = part.handler;
        // One of 30, 300 or 1200 repetitions.
        step.count = static_cast<std::uint16_t>(one_of(repeat_counts));
        if (part.kind == Kind::probe_aside || part.kind == Kind::new_table) {
            step.count = static_cast<std::uint16_t>(step.count / 4); // 7, 75 or 300 probes
        }
        // The repeat gives way to what its call needed first and is dropped for this draw.
        if (part.kind == Kind::new_table || part.kind == Kind::make) {
            return part; // what it needed first
        }
        // parts holds exactly one step for a repeat; calls_of and world.cpp read parts.front().
        step.parts.push_back(std::move(part));
        break;
    }
    case Kind::time_passes:
        step.variant = static_cast<std::uint16_t>(below(duration_variants));
        break;
    case Kind::seed: step.variant = static_cast<std::uint16_t>(below(seed_variants)); break;
    case Kind::new_table:
        step.variant = static_cast<std::uint16_t>(below(table_variants));
        table_made_.at(step.table) = true;
        break;
    case Kind::drop_table: table_made_.at(step.table) = false; break;
    case Kind::hold:
        step.variant = static_cast<std::uint16_t>(below(8));
        holding_ = true;
        break;
    case Kind::release_held: holding_ = false; break;
    case Kind::life: {
        const std::array<Kind, 9> calls = {
            Kind::init, Kind::probe_aside,    Kind::get_state,  Kind::logon,      Kind::logoff,
            Kind::fini, Kind::update_options, Kind::get_states, Kind::probe_aside};
        // Between 2 and 7 calls.
        const unsigned length = 2 + below(6);
        for (unsigned i = 0; i < length; ++i) {
            Step part;
            part.kind = one_of(calls);
            // Parts carry no handler: world.cpp runs a life on a fresh handler of its own. Each
            // part has its own table slot, and its variant is below(6) except for get_state, which
            // packs its two variants.
            part.table = static_cast<std::uint8_t>(below(table_slots));
            part.variant = static_cast<std::uint16_t>(
                part.kind == Kind::get_state ? below(name_variants) * 8 + below(string_variants)
                                             : below(6));
            step.parts.push_back(part);
        }
        break;
    }
    case Kind::together: {
        const std::array<Kind, 3> calls = {Kind::probe_aside, Kind::get_state, Kind::logon};
        // Two or three threads, each calling 10 to 39 times.
        const unsigned threads = 2 + below(2);
        step.count = static_cast<std::uint16_t>(10 + below(30));
        for (unsigned i = 0; i < threads; ++i) {
            // Each thread draws its own live handler, so two threads may share one.
            const int on = live_handler();
            if (on < 0) {
                break;
            }
            Step part;
            part.kind = one_of(calls);
            part.handler = static_cast<std::uint8_t>(on);
            part.table = static_cast<std::uint8_t>(below(table_slots));
            part.variant = static_cast<std::uint16_t>(
                part.kind == Kind::get_state ? below(name_variants) * 8 + below(string_variants)
                                             : below(logon_variants));
            step.parts.push_back(part);
        }
        if (step.parts.empty()) {
            // No live handler for any thread: a make is drawn in place of the whole step.
            return drawn(Kind::make);
        }
        break;
    }
    case Kind::churn: {
        // The background thread makes, probes and destroys 20 to 99 times.
        step.count = static_cast<std::uint16_t>(20 + below(80));
        const int on = live_handler();
        if (on >= 0) {
            Step part;
            // About one caller in three calls get_state; the others probe a copy.
            part.kind = below(3) == 0 ? Kind::get_state : Kind::probe_aside;
            part.handler = static_cast<std::uint8_t>(on);
            part.table = static_cast<std::uint8_t>(below(table_slots));
            // Only the name variant is drawn; string variant 0 gives the empty earlier string.
            part.variant = static_cast<std::uint16_t>(below(name_variants) * 8);
            step.parts.push_back(part);
        }
        break;
    }
    }
    return step;
}

// Prices a step in calls so that budgets are counts and a run does not depend on timing. Table and
// clock steps cost 0, compound steps multiply their parts, and anything else costs 1.
long calls_of(const Step& step)
{
    switch (step.kind) {
    case Kind::time_passes:
    case Kind::seed:
    case Kind::new_table:
    case Kind::drop_table:
    case Kind::hold:
    case Kind::release_held: return 0;
    // A probe makes records, which the checks then read: it counts as four.
    case Kind::probe:
    case Kind::probe_aside: return 4;
    case Kind::probe_out_of_memory: return 8; // a probe to warm up, then the one that fails
    // For example, a repeat of probe_aside with count 75 costs 75 * 4 = 300.
    case Kind::repeat: return step.parts.empty() ? 0 : step.count * calls_of(step.parts.front());
    case Kind::life: {
        // The factory and exterminator call of each life.
        long calls = 2;
        for (const auto& part : step.parts) {
            calls += calls_of(part);
        }
        // For example, a life with one get_state and one probe_aside costs (2 + 1 + 4) * 10 = 70.
        return 10 * calls; // lived ten times
    }
    case Kind::together: {
        long calls = 0;
        for (const auto& part : step.parts) {
            calls += calls_of(part);
        }
        // Every thread calls `count` times, so the parts' costs add and then multiply: 2 parts
        // costing 1 and 4 with count 20 give 100.
        return step.count * calls;
    }
    case Kind::churn: {
        long calls = 2 + 4; // factory and exterminator, and a probe
        for (const auto& part : step.parts) {
            calls += calls_of(part); // each caller calls as often
        }
        // For example, count 50 with one probe_aside caller costs 50 * (6 + 4) = 500.
        return step.count * calls;
    }
    default: return 1;
    }
}

long long seconds_of_duration(int variant)
{
    // The five durations line up with duration_shown in world.cpp and with duration_variants.
    constexpr std::array<long long, 5> durations = {2, 61, 3601, 86401, 400LL * 86400};
    // Variants wrap around, so variant 7 gives 3601 seconds.
    return durations.at(static_cast<unsigned>(variant) % durations.size());
}

} // namespace handler_inspect::contract
