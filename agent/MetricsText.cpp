#include "agent/MetricsText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kelvaro {

namespace {

// Label values escape the backslash, the quote and the line feed; help
// texts the backslash and the line feed.
void AppendEscaped(std::string& text, std::string_view value, bool quote)
{
    for (const char c : value) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '"' && quote)
            text += "\\\"";
        else
            text += c;
    }
}

// As the library's serializer writes a double: 16 significant digits in the
// shorter of the plain and the exponent forms, and its words for the rest.
void AppendValue(std::string& text, double value)
{
    if (std::isnan(value)) {
        text += "Nan";
    } else if (std::isinf(value)) {
        text += value < 0 ? "-Inf" : "+Inf";
    } else {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general,
                                       std::numeric_limits<double>::max_digits10 - 1);
        text.append(digits, end.ptr);
    }
}

void AppendCount(std::string& text, std::uint64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, end.ptr);
}

std::string_view TypeWord(prometheus::MetricType type)
{
    switch (type) {
    case prometheus::MetricType::Counter:
        return "counter";
    case prometheus::MetricType::Gauge:
        return "gauge";
    case prometheus::MetricType::Summary:
        return "summary";
    case prometheus::MetricType::Histogram:
        return "histogram";
    case prometheus::MetricType::Untyped:
        break;
    }
    return "untyped";
}

} // namespace

TSeriesLabels::TSeriesLabels(const prometheus::Labels& labels)
{
    for (const auto& [name, value] : labels) {
        list_.push_back({name, value});
        if (!text_.empty())
            text_ += ',';
        text_ += name;
        text_ += "=\"";
        AppendEscaped(text_, value, true);
        text_ += '"';
    }
}

THistogramBounds::THistogramBounds(std::vector<double> bounds) : bounds_(std::move(bounds))
{
    for (const double bound : bounds_) {
        std::string le = "le=\"";
        AppendValue(le, bound);
        le_.push_back(le + '"');
    }
    le_.emplace_back("le=\"+Inf\"");
}

std::size_t THistogramBounds::Bucket(double value) const
{
    const auto above =
        std::find_if(bounds_.begin(), bounds_.end(), [value](double bound) { return bound >= value; });
    return static_cast<std::size_t>(above - bounds_.begin());
}

void TMetricsText::Family(const std::string& name, const std::string& help, prometheus::MetricType type)
{
    name_ = name;
    if (!help.empty()) {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        AppendEscaped(text_, help, false);
        text_ += '\n';
    }
    text_ += "# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += TypeWord(type);
    text_ += '\n';
}

void TMetricsText::Head(std::string_view suffix, const TSeriesLabels& labels, std::string_view extra)
{
    text_ += name_;
    text_ += suffix;
    const std::string& own = labels.Text();
    if (!own.empty() || !extra.empty()) {
        text_ += '{';
        text_ += own;
        if (!own.empty() && !extra.empty())
            text_ += ',';
        text_ += extra;
        text_ += '}';
    }
    text_ += ' ';
}

void TMetricsText::Sample(const TSeriesLabels& labels, double value)
{
    Head({}, labels);
    AppendValue(text_, value);
    text_ += '\n';
}

void TMetricsText::Histogram(const TSeriesLabels& labels, const THistogramBounds& bounds,
                             std::span<const std::uint64_t> counts, double sum)
{
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts)
        total += count;
    Head("_count", labels);
    AppendCount(text_, total);
    text_ += '\n';
    Head("_sum", labels);
    AppendValue(text_, sum);
    text_ += '\n';
    std::uint64_t cumulative = 0;
    const std::vector<std::string>& le = bounds.LeLabels();
    for (std::size_t i = 0; i < le.size(); ++i) {
        cumulative += counts[i];
        Head("_bucket", labels, le[i]);
        AppendCount(text_, cumulative);
        text_ += '\n';
    }
}

void TMetricFamilies::Family(const std::string& name, const std::string& help, prometheus::MetricType type)
{
    families_.push_back({name, help, type, {}});
}

void TMetricFamilies::Sample(const TSeriesLabels& labels, double value)
{
    prometheus::MetricFamily& family = families_.back();
    prometheus::ClientMetric& metric = family.metric.emplace_back();
    metric.label = labels.List();
    if (family.type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else if (family.type == prometheus::MetricType::Untyped)
        metric.untyped.value = value;
    else
        metric.gauge.value = value;
}

void TMetricFamilies::Histogram(const TSeriesLabels& labels, const THistogramBounds& bounds,
                                std::span<const std::uint64_t> counts, double sum)
{
    prometheus::ClientMetric& metric = families_.back().metric.emplace_back();
    metric.label = labels.List();
    metric.histogram.sample_sum = sum;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        const double bound =
            i < bounds.Bounds().size() ? bounds.Bounds()[i] : std::numeric_limits<double>::infinity();
        metric.histogram.bucket.push_back({cumulative, bound});
    }
    metric.histogram.sample_count = cumulative;
}

std::vector<prometheus::MetricFamily> TSinkCollectable::Collect() const
{
    std::vector<prometheus::MetricFamily> families;
    TMetricFamilies sink(families);
    Expose(sink);
    return families;
}

void TSinkCollectable::WriteText(std::string& text) const
{
    TMetricsText sink(text);
    Expose(sink);
}

} // namespace kelvaro
