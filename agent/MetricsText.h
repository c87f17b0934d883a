#pragma once
// An exposition written once for two readers: straight into Prometheus's
// text format (0.0.4) for a scrape, or into prometheus-cpp's MetricFamily
// objects for the library's serializer. The text is the serializer's, byte
// for byte, without the objects, the label copies and the stream behind it:
// a thousand targets' 3 MB take milliseconds, not the library's hundred.
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// A series' labels, kept as the library holds them and as the text shows
// them between the braces (sorted by name, as prometheus-cpp writes them).
class TSeriesLabels {
public:
    TSeriesLabels() = default;
    explicit TSeriesLabels(const prometheus::Labels& labels);
    const std::vector<prometheus::ClientMetric::Label>& List() const { return list_; }
    const std::string& Text() const { return text_; }

private:
    std::vector<prometheus::ClientMetric::Label> list_;
    std::string text_; // name="value",... with each value escaped
};

// A histogram's upper bounds, with the le label of each written once.
class THistogramBounds {
public:
    explicit THistogramBounds(std::vector<double> bounds);
    const std::vector<double>& Bounds() const { return bounds_; }
    const std::vector<std::string>& LeLabels() const { return le_; }
    // The bucket a value counts in: the first bound at or above it, or the
    // last bucket (above every bound), as prometheus-cpp's histograms count.
    std::size_t Bucket(double value) const;

private:
    std::vector<double> bounds_;
    std::vector<std::string> le_; // le="...", and le="+Inf" last
};

// Where an exposition writes its families, one after another.
class TMetricsSink {
public:
    virtual ~TMetricsSink() = default;
    virtual void Family(const std::string& name, const std::string& help, prometheus::MetricType type) = 0;
    // A counter's or gauge's series, as the family's type says.
    virtual void Sample(const TSeriesLabels& labels, double value) = 0;
    // counts: per bucket, not added up; one more than the bounds.
    virtual void Histogram(const TSeriesLabels& labels, const THistogramBounds& bounds,
                           std::span<const std::uint64_t> counts, double sum) = 0;
};

// The families as text, appended to one buffer.
class TMetricsText : public TMetricsSink {
public:
    explicit TMetricsText(std::string& text) : text_(text) {}
    void Family(const std::string& name, const std::string& help, prometheus::MetricType type) override;
    void Sample(const TSeriesLabels& labels, double value) override;
    void Histogram(const TSeriesLabels& labels, const THistogramBounds& bounds,
                   std::span<const std::uint64_t> counts, double sum) override;

private:
    void Head(std::string_view suffix, const TSeriesLabels& labels, std::string_view extra = {});
    std::string& text_;
    std::string name_; // the family's
};

// The families as prometheus-cpp's objects.
class TMetricFamilies : public TMetricsSink {
public:
    explicit TMetricFamilies(std::vector<prometheus::MetricFamily>& families) : families_(families) {}
    void Family(const std::string& name, const std::string& help, prometheus::MetricType type) override;
    void Sample(const TSeriesLabels& labels, double value) override;
    void Histogram(const TSeriesLabels& labels, const THistogramBounds& bounds,
                   std::span<const std::uint64_t> counts, double sum) override;

private:
    std::vector<prometheus::MetricFamily>& families_;
};

// A collectable that writes its families once, to either sink: any
// prometheus-cpp server collects it, and ours has it write its text.
class TSinkCollectable : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const final;
    void WriteText(std::string& text) const;

protected:
    virtual void Expose(TMetricsSink& sink) const = 0;
};

} // namespace kelvaro
