#pragma once
// A graph of trip times: over time for ping and monitor runs, one bar per hop
// for a trace. Few echoes in view are drawn one by one; many are folded per
// pixel column into the median with its spread and the share lost.
#include "graph/GraphAxis.h"
#include "graph/GraphData.h"
#include "platform/widgets/Coverage.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QRectF>
#include <QTimeZone>
#include <QWidget>

#include <limits>
#include <optional>
#include <span>
#include <vector>

class QComboBox;
class QPainter;

namespace kelvaro {

enum class TGraphMode { Time, Hops };

// What the time axis shows: everything there is, or the last stretch of time.
enum class TGraphSpan { All, TenMinutes, Hour, Day, Week, Year };

// The span's length in ms; 0 for All.
qint64 SpanLength(TGraphSpan span);

class TLatencyGraph : public QWidget {
    Q_OBJECT
public:
    explicit TLatencyGraph(QWidget* parent = nullptr);
    ~TLatencyGraph() override;

    void SetMode(TGraphMode mode);
    TGraphMode Mode() const { return mode_; }

    void SetSpan(TGraphSpan span);
    TGraphSpan Span() const { return span_; }
    // The small span box in the corner (10 minutes to a year), for monitors.
    void SetSpanSelectorVisible(bool visible);
    QComboBox* SpanSelector() const { return spanBox_; }

    // Replies that take this many ms or longer are slow: the same replies as
    // in the output, whose whole ms are rounded down.
    void SetSlowTime(quint32 ms);
    quint32 SlowTime() const { return slowTime_; }
    void SetColors(const QColor& normal, const QColor& slow, const QColor& error);
    // Times of day are shown in this zone; the system's by default.
    void SetTimeZone(const QTimeZone& zone);

    // At most this many samples are kept; the oldest go first. A day at one
    // echo a second by default; longer spans come from SetBuckets.
    void SetCapacity(int samples);
    int Capacity() const { return capacity_; }
    // The right edge of the time axis, or 0 to follow the newest data.
    void SetViewEnd(qint64 ms);

    // A new echo or hop. Cheap: it is stored, and a visible graph repaints
    // later, only where the echo shows when the axes stay as they are.
    void Append(const TLatencySample& sample);
    // History: raw samples (sorted here) and buckets from a store. Samples
    // older than the end of the last bucket are left to the buckets.
    void SetSamples(std::vector<TLatencySample> samples);
    void SetBuckets(std::vector<TLatencyBucket> buckets);
    void Clear();
    std::span<const TLatencySample> Samples() const;
    const std::vector<TLatencyBucket>& Buckets() const { return buckets_; }

    // Where the data is drawn, and the time at its edges (time mode).
    QRect PlotRect() const;
    qint64 ViewFrom() const;
    qint64 ViewTo() const;
    double XOfTime(qint64 ms) const;
    // What the tooltip says for this point: the echo, bucket or hop under it.
    QString HoverText(const QPoint& pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void SpanChanged(kelvaro::TGraphSpan span);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // How the data maps onto the plot for one paint or one look-up.
    struct TView {
        QRect plot;       // the whole plot, lost-mark strip included
        QRect data;       // where trips are drawn, below the strip
        TBucketGrid grid; // one column per pixel of the plot (time mode)
        bool perEcho = false;
        std::span<const TLatencySample> inView;
        qint64 interval = 0; // typical time between echoes, ms
        int gap = 2;         // empty columns the median line still bridges
        double barWidth = 1;
        TValueScale scale;
    };

    TView MakeView() const;
    std::span<const TLatencySample> RawInRange(qint64 from, qint64 to) const;
    std::span<const TLatencyBucket> BucketsOverlapping(qint64 from, qint64 to) const;
    TLatencyBucket Column(const TBucketGrid& grid, int index, TBucketAccumulator& scratch) const;
    void RefreshColumns(const TBucketGrid& grid, std::vector<int>& changed);
    // Trips are drawn in microseconds.
    double YOf(const TView& view, quint32 us) const;
    int RowOf(const TView& view, quint32 us) const;
    quint64 SlowUs() const { return quint64(slowTime_) * 1000; }
    int MaxValueTicks(const TView& view) const;
    QRect DataArea() const;
    void Invalidate();
    void DataChanged();
    void ScheduleEchoRepaint(const TLatencySample& sample, const std::optional<TLatencySample>& dropped);
    void LayoutSpanBox();

    // The whole graph lives in canvas_; a paint copies the part Qt asks for.
    void RenderAll(const TView& view);
    void RenderValueAxis(QPainter& painter, const TView& view);
    void RenderTimeAxis(QPainter& painter, const TView& view);
    void RenderHopAxis(QPainter& painter, const TView& view);
    void RasterBackground(const TView& view, int first, int last);
    void RasterColumns(const TView& view, int first, int last);
    void PaintEchoes(QPainter& painter, const TView& view);
    void PaintHops(QPainter& painter, const TView& view);
    const QImage& Label(const QString& text);
    // Widths of the font's sample texts; shaping them costs more than the
    // rest of an echo's repaint check.
    struct TTextWidths {
        int values = 0;      // "00000"
        int withSeconds = 0; // "00:00:00"
        int dayMonth = 0;    // "30 Dec"
    };
    const TTextWidths& TextWidths() const;

    TCoverage coverage_{this};
    mutable std::optional<TTextWidths> textWidths_;
    TGraphMode mode_ = TGraphMode::Time;
    TGraphSpan span_ = TGraphSpan::All;
    quint32 slowTime_ = 10;
    QColor normal_;
    QColor slow_;
    QColor error_;
    QColor paleError_; // a small share lost
    QTimeZone zone_;
    int capacity_ = 86'400;
    qint64 viewEnd_ = 0;

    // Live samples are samples_[head_...]; the front is dropped in chunks so
    // that appending stays cheap and the samples stay contiguous.
    std::vector<TLatencySample> samples_;
    size_t head_ = 0;
    std::vector<TLatencyBucket> buckets_;
    qint64 bucketsEnd_ = std::numeric_limits<qint64>::min();
    quint64 changes_ = 0; // every change of the data, appends included

    // Folded columns of the last paint. Columns that start at or after
    // dirtyFrom_, or that held dropped samples, are folded again; the rest are
    // reused as the axis moves on.
    struct TColumnCache {
        qint64 length = 0;
        qint64 first = 0; // column number since the epoch of columns[0]
        std::vector<TLatencyBucket> columns;
        quint64 version = 0;
        qint64 front = 0; // time of the oldest live sample then
    };
    TColumnCache cache_;
    std::vector<TLatencyBucket> spareColumns_;
    quint64 version_ = 1;
    qint64 dirtyFrom_ = std::numeric_limits<qint64>::max();

    // What canvas_ shows. While the axes stay as they are, a new echo changes
    // only its own column there.
    struct TPainted {
        bool valid = false;
        QRect plot;
        TBucketGrid grid;
        bool perEcho = false;
        TValueScale scale;
        quint32 largest = 0;
        int gap = 2;
        quint64 changes = 0;
    };
    TPainted painted_;
    QImage canvas_;
    // A graph covered by other windows gets no paints; its canvas is let go
    // after a while, so only graphs in view hold one.
    QElapsedTimer sincePaint_;
    std::vector<int> valueRows_;   // grid rows of the value axis
    int slowRow_ = -1;             // row of the slow-time line, or -1
    std::vector<char> tickColumn_; // columns with a time grid line

    // Texts drawn once into small images; times by tick, as formatting a
    // date costs more than drawing it.
    QHash<QString, QImage> labels_;
    QHash<qint64, QString> timeTexts_;
    TTimeStep timeTextStep_;

    // Reused by every paint, so drawing allocates nothing once warm.
    TBucketAccumulator scratch_;
    std::vector<int> changed_;
    std::vector<QRectF> rects_;
    std::vector<QRectF> slowRects_;
    std::vector<QRectF> lostRects_;

    QComboBox* spanBox_ = nullptr;
};

} // namespace kelvaro
