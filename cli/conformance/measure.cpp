/*
 * Reduces signals to one power or meter reading per 10 ms frame, then derives levels, attenuations
 * and times from those frame values. The later functions take frame vectors, not samples, and turn
 * seconds into frame numbers through FrameAt, so their ranges are clipped to the data. Echo and
 * output must be framed from the same starting point, since they are compared frame by frame.
 */
#include "conformance/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "conformance/signals.h"

namespace conformance {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
std::vector<double> Powers(std::span<const T> signal, int rate, double scale)
{
    const size_t length = static_cast<size_t>(rate / 100);
    std::vector<double> powers(signal.size() / length);
    for (size_t f = 0; f < powers.size(); ++f) {
        double sum = 0.0;
        for (size_t i = f * length; i < (f + 1) * length; ++i)
            sum += static_cast<double>(signal[i]) * signal[i];
        powers[f] = sum / length * scale;
    }
    return powers;
}

// Rounds because products such as 0.29 * 100 fall just below the whole number and would be cut to
// 28. Times before the start give 0, and times past the end give the frame count.
size_t FrameAt(double seconds, size_t frames)
{
    return std::min(frames, static_cast<size_t>(std::max(0.0, std::round(seconds * 100.0))));
}

template <typename T>
std::vector<double> Meter(std::span<const T> signal, int rate, double tau, double scale)
{
    const size_t length = static_cast<size_t>(rate / 100);
    // The per-sample share of the new value in the running mean: with tau 0.125 s at 8000 Hz it is
    // about 0.001.
    const double a = 1.0 - std::exp(-1.0 / (tau * rate));
    std::vector<double> peaks(signal.size() / length);
    // The level runs on from frame to frame and starts at zero, so the first few time constants
    // read low.
    double level = 0.0;
    for (size_t f = 0; f < peaks.size(); ++f) {
        double peak = 0.0;
        for (size_t i = f * length; i < (f + 1) * length; ++i) {
            const double x = static_cast<double>(signal[i]);
            level += a * (x * x * scale - level);
            peak = std::max(peak, level);
        }
        peaks[f] = peak;
    }
    return peaks;
}

}  // namespace

std::vector<double> FramePowers(std::span<const float> signal, int rate) { return Powers(signal, rate, 1.0); }

// Dividing by 32768 squared puts 16-bit samples on the same scale as float ones: -32768 gives a
// power of 1.0.
std::vector<double> FramePowers(std::span<const int16_t> signal, int rate)
{
    return Powers(signal, rate, 1.0 / (32768.0 * 32768.0));
}

std::vector<double> MeterPeaks(std::span<const float> signal, int rate, double tau)
{
    return Meter(signal, rate, tau, 1.0);
}

std::vector<double> MeterPeaks(std::span<const int16_t> signal, int rate, double tau)
{
    return Meter(signal, rate, tau, 1.0 / (32768.0 * 32768.0));
}

double PeakOf(std::span<const double> frames, double from, double to)
{
    double peak = 0.0;
    for (size_t f = FrameAt(from, frames.size()); f < FrameAt(to, frames.size()); ++f)
        peak = std::max(peak, frames[f]);
    return peak;
}

double Attenuation(std::span<const double> echo, std::span<const double> out, double from, double to)
{
    // The threshold in dBm0 turned into a mean square, the unit of the frame powers.
    const double present = std::pow(10.0, kEchoPresentDbm0 / 10.0) * Dbm0ToRms(0.0) * Dbm0ToRms(0.0);
    const size_t frames = std::min(echo.size(), out.size());
    double echoSum = 0.0, outSum = 0.0;
    bool any = false;
    for (size_t f = FrameAt(from, frames); f < FrameAt(to, frames); ++f)
        if (echo[f] >= present) {
            echoSum += echo[f];
            outSum += out[f];
            any = true;
        }
    if (!any)
        return kNaN;
    // Powers are summed before the ratio is taken, so loud frames weigh most: echo 0.01 and 0.0001
    // against output 0.0001 twice gives 17 dB, not the 10 dB mean of 20 and 0.
    return outSum > 0.0 ? std::min(99.0, 10.0 * std::log10(echoSum / outSum)) : 99.0;
}

double Level(std::span<const double> powers, double from, double to)
{
    double sum = 0.0;
    size_t count = 0;
    for (size_t f = FrameAt(from, powers.size()); f < FrameAt(to, powers.size()); ++f, ++count)
        sum += powers[f];
    return count == 0 ? kNaN : PowerToDbm0(sum / count);
}

// Frames past the end of the mask count as unmarked.
double LevelWhere(std::span<const double> powers, const std::vector<bool>& where, double from, double to)
{
    double sum = 0.0;
    size_t count = 0;
    for (size_t f = FrameAt(from, powers.size()); f < FrameAt(to, powers.size()); ++f)
        if (f < where.size() && where[f]) {
            sum += powers[f];
            ++count;
        }
    return count == 0 ? kNaN : PowerToDbm0(sum / count);
}

Series AttenuationSeries(std::span<const double> echo, std::span<const double> out, double window)
{
    Series series;
    const double total = std::min(echo.size(), out.size()) / 100.0;
    // A trailing part window is left out: 1.1 s in windows of 0.25 s gives four points. The small
    // tolerance keeps the last full window when the added steps round slightly high.
    for (double t = 0.0; t + window <= total + 1e-9; t += window) {
        series.seconds.push_back(t + window);
        series.values.push_back(Attenuation(echo, out, t, t + window));
    }
    return series;
}

Series LevelSeries(std::span<const double> powers, double window)
{
    Series series;
    const double total = powers.size() / 100.0;
    for (double t = 0.0; t + window <= total + 1e-9; t += window) {
        series.seconds.push_back(t + window);
        series.values.push_back(Level(powers, t, t + window));
    }
    return series;
}

double TimeToReach(std::span<const double> echo, std::span<const double> out, double from, double db,
                   double window, double until)
{
    // The whole window must fit before the limit, so with a window of 0.5 s and a limit of 3 s the
    // last start tried is 2.5 s. A window without echo gives NaN and never counts as reached.
    for (double t = from; t + window <= until + 1e-9; t += 0.1) {
        const double a = Attenuation(echo, out, t, t + window);
        if (!std::isnan(a) && a >= db)
            return t - from;
    }
    return kNaN;
}

}  // namespace conformance
