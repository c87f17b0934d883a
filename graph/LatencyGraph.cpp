/*
 * Stores echoes and buckets and draws them through an off-screen canvas. Data setters only change
 * the stored data and ask for a repaint; MakeView then derives the axes from the current state,
 * and paintEvent draws the canvas whole or just the columns that changed before copying it to the
 * widget. painted_ records what the canvas shows, and cache_ holds the folded columns. version_
 * counts replacements of the data, changes_ counts appended echoes too, and dirtyFrom_ is the
 * earliest time appended since the columns were last folded. Searches by time rely on samples_ and
 * buckets_ being kept in time order.
 */
#include "graph/LatencyGraph.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace kelvaro {

namespace {

constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
// Height of the strip along the top that carries the lost marks.
constexpr int kLostStrip = 8;
// Below this share lost a column's mark is pale, so a scatter of single
// losses does not drown an hour that lost a quarter.
constexpr double kHeavyLoss = 0.05;
// Empty rows between the lost marks and the area where trip times are drawn.
constexpr int kStripGap = 3;
constexpr qint64 kShiftColumns = 10;
// An echo that arrives longer than this after the last paint frees the canvas.
constexpr qint64 kCanvasKeepMs = 10'000;
// Echoes closer than this on screen are folded into columns.
constexpr double kMinEchoPixels = 3.0;
// Room added to a time label's width when the step of the time axis is chosen.
constexpr int kMinTimeTickPixels = 18;
constexpr int kMinValueTickPixels = 22;
const QColor kPlotBackground(Qt::white);
const QColor kGridLine(0xE4, 0xE4, 0xE4);
const QColor kAxisLine(0x80, 0x80, 0x80);
const QColor kAxisText(0x40, 0x40, 0x40);
// Share of the reply colour in the band of the spread, over the plot's white.
constexpr int kBandAlpha = 60;
constexpr int kPaleLossAlpha = 110;
// The slow-time line: so many pixels on, then off, of every period.
constexpr int kDashOn = 4;
constexpr int kDashPeriod = 6;

struct TSpanChoice {
    TGraphSpan span;
    const char* text;
};
// The texts are only marked for translation here; the constructor looks them up with tr().
constexpr TSpanChoice kSpanChoices[] = {
    {TGraphSpan::All, QT_TRANSLATE_NOOP("TLatencyGraph", "All")},
    {TGraphSpan::TenMinutes, QT_TRANSLATE_NOOP("TLatencyGraph", "10 minutes")},
    {TGraphSpan::Hour, QT_TRANSLATE_NOOP("TLatencyGraph", "1 hour")},
    {TGraphSpan::Day, QT_TRANSLATE_NOOP("TLatencyGraph", "1 day")},
    {TGraphSpan::Week, QT_TRANSLATE_NOOP("TLatencyGraph", "1 week")},
    {TGraphSpan::Year, QT_TRANSLATE_NOOP("TLatencyGraph", "1 year")},
};

bool SameGrid(const TBucketGrid& a, const TBucketGrid& b)
{
    return a.from == b.from && a.length == b.length && a.count == b.count;
}

// Mixes two opaque colours channel by channel: alpha 0 gives `under`, 255 gives `over`, and the
// 127 rounds to the nearest value. White under a channel of 0 at alpha 60 gives (255 * 195 + 127)
// / 255 = 195.
QRgb Blend(QRgb under, QRgb over, int alpha)
{
    auto mix = [&](int a, int b) { return (b * alpha + a * (255 - alpha) + 127) / 255; };
    return qRgb(mix(qRed(under), qRed(over)), mix(qGreen(under), qGreen(over)),
                mix(qBlue(under), qBlue(over)));
}

QString Outcome(const TLatencySample& sample, quint64 slowUs)
{
    if (sample.lost)
        return TLatencyGraph::tr("Lost");
    QString text = TLatencyGraph::tr("Reply %1 ms").arg(TripText(sample.tripUs));
    // A reply exactly at the limit counts as slow, by the same test that picks the bar colours.
    if (sample.tripUs >= slowUs)
        text += TLatencyGraph::tr(" (slow)");
    return text;
}

} // namespace

qint64 SpanLength(TGraphSpan span)
{
    switch (span) {
    case TGraphSpan::All:
        // Zero stands for no fixed length: MakeView takes the extent from the data instead.
        return 0;
    case TGraphSpan::TenMinutes:
        return 10 * kMinute;
    case TGraphSpan::Hour:
        return kHour;
    case TGraphSpan::Day:
        return kDay;
    case TGraphSpan::Week:
        return 7 * kDay;
    case TGraphSpan::Year:
        return 365 * kDay;
    }
    return 0;
}

TLatencyGraph::TLatencyGraph(QWidget* parent)
    : QWidget(parent), normal_(0x00, 0x00, 0xFF), slow_(0x80, 0x80, 0x00), error_(0xFF, 0x00, 0x00),
      zone_(QTimeZone::systemTimeZone())
{
    spanBox_ = new QComboBox(this);
    spanBox_->setFocusPolicy(Qt::TabFocus);
    for (const TSpanChoice& choice : kSpanChoices)
        spanBox_->addItem(tr(choice.text), int(choice.span));
    spanBox_->setCurrentIndex(spanBox_->findData(int(span_)));
    spanBox_->resize(spanBox_->sizeHint());
    spanBox_->hide();
    // Connected after the box is filled and set, since adding the first item already changes the
    // current index and would call SetSpan during construction.
    connect(spanBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            SetSpan(TGraphSpan(spanBox_->itemData(index).toInt()));
    });

    // Goes through the setter to derive paleError_ as well.
    SetColors(normal_, slow_, error_);
    // Moves must arrive with no button pressed, or an open tooltip could not follow the mouse.
    setMouseTracking(true);
    // Every pixel comes from the canvas: Qt need not clear behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TLatencyGraph::~TLatencyGraph() = default;

// Makes the next paint draw the whole canvas. The folded columns stay usable, so this is enough
// for changes of look or view; changed data needs DataChanged.
void TLatencyGraph::Invalidate()
{
    painted_.valid = false;
    update();
}

void TLatencyGraph::SetMode(TGraphMode mode)
{
    if (mode_ == mode)
        return;
    mode_ = mode;
    DataChanged();
}

void TLatencyGraph::SetSpan(TGraphSpan span)
{
    if (span_ == span)
        return;
    // Set before the box is moved: the box's signal calls SetSpan again, which then finds the same
    // span and returns, so SpanChanged goes out once.
    span_ = span;
    spanBox_->setCurrentIndex(spanBox_->findData(int(span)));
    Invalidate();
    emit SpanChanged(span);
}

void TLatencyGraph::SetSpanSelectorVisible(bool visible)
{
    spanBox_->setVisible(visible);
    LayoutSpanBox();
    Invalidate();
}

void TLatencyGraph::SetSlowTime(quint32 ms)
{
    // The limit affects only colours and the dashed line, not the folded figures, so the columns
    // need no new fold.
    slowTime_ = ms;
    Invalidate();
}

void TLatencyGraph::SetColors(const QColor& normal, const QColor& slow, const QColor& error)
{
    normal_ = normal;
    slow_ = slow;
    error_ = error;
    paleError_ = QColor::fromRgb(Blend(kPlotBackground.rgb(), error.rgb(), kPaleLossAlpha));
    Invalidate();
}

void TLatencyGraph::SetTimeZone(const QTimeZone& zone)
{
    zone_ = zone;
    // These texts are keyed by the tick's time alone, so those made for the old zone would be
    // found again.
    timeTexts_.clear();
    Invalidate();
}

void TLatencyGraph::SetCapacity(int samples)
{
    capacity_ = std::max(samples, 1);
    // Entries before head_ are already dropped but still in the vector. With 1200 entries, head_
    // at 100 and a capacity of 1000, 1100 are live and the first 200 are erased, which leaves the
    // newest 1000.
    const size_t live = samples_.size() - head_;
    if (live > size_t(capacity_)) {
        samples_.erase(samples_.begin(), samples_.begin() + head_ + (live - capacity_));
        head_ = 0;
        DataChanged();
    }
}

void TLatencyGraph::SetViewEnd(qint64 ms)
{
    // Zero makes the axis follow the newest data; any other value pins its end.
    viewEnd_ = ms;
    Invalidate();
}

void TLatencyGraph::Append(const TLatencySample& sample)
{
    // RawInRange searches by time, so the time view needs its samples sorted. In the hop view the
    // position is the hop number, and the order of arrival must stay.
    if (mode_ == TGraphMode::Time && samples_.size() > head_ && sample.timeMs < samples_.back().timeMs) {
        // Out of order: rare, so a sorted insert is good enough.
        const auto at = std::upper_bound(samples_.begin() + head_, samples_.end(), sample.timeMs,
                                         [](qint64 t, const TLatencySample& s) { return t < s.timeMs; });
        samples_.insert(at, sample);
    } else {
        samples_.push_back(sample);
    }
    // version_ stays as it is, which keeps the folded columns valid; dirtyFrom_ tells
    // RefreshColumns from where on they must be folded again. The minimum is taken because several
    // echoes can arrive between two paints.
    ++changes_;
    dirtyFrom_ = std::min<qint64>(dirtyFrom_, sample.timeMs);
    std::optional<TLatencySample> dropped;
    if (samples_.size() - head_ > size_t(capacity_)) {
        // Copied before the erase below can remove it, as the repaint has to know which column
        // lost an echo and whether the highest reply went.
        dropped = samples_[head_];
        ++head_;
        // Dropping in chunks of a quarter keeps the cost per echo constant.
        if (head_ >= std::max<size_t>(1024, size_t(capacity_) / 4)) {
            // With a capacity of 10'000 this happens after 2500 drops, with 2000 after 1024.
            samples_.erase(samples_.begin(), samples_.begin() + head_);
            head_ = 0;
        }
    }
    ScheduleEchoRepaint(sample, dropped);
}

void TLatencyGraph::SetSamples(std::vector<TLatencySample> samples)
{
    auto byTime = [](const TLatencySample& a, const TLatencySample& b) { return a.timeMs < b.timeMs; };
    // A stable sort keeps echoes of the same time in the order they were given.
    if (mode_ == TGraphMode::Time && !std::is_sorted(samples.begin(), samples.end(), byTime))
        std::stable_sort(samples.begin(), samples.end(), byTime);
    // Too many samples lose their front part, which in time order is the oldest.
    if (samples.size() > size_t(capacity_))
        samples.erase(samples.begin(), samples.end() - capacity_);
    samples_ = std::move(samples);
    head_ = 0;
    DataChanged();
}

void TLatencyGraph::SetBuckets(std::vector<TLatencyBucket> buckets)
{
    std::sort(buckets.begin(), buckets.end(),
              [](const TLatencyBucket& a, const TLatencyBucket& b) { return a.startMs < b.startMs; });
    buckets_ = std::move(buckets);
    // The latest end of any bucket, and the border between the two sources: raw samples before it
    // are left out, as RawInRange shows. With no buckets the lowest value stands, which cuts off
    // nothing.
    bucketsEnd_ = std::numeric_limits<qint64>::min();
    for (const TLatencyBucket& b : buckets_)
        bucketsEnd_ = std::max<qint64>(bucketsEnd_, b.EndMs());
    DataChanged();
}

void TLatencyGraph::Clear()
{
    samples_.clear();
    head_ = 0;
    buckets_.clear();
    bucketsEnd_ = std::numeric_limits<qint64>::min();
    DataChanged();
}

// The live samples without the dropped ones at the front. The span points into samples_, so it
// must not be kept across a call that adds or removes samples.
std::span<const TLatencySample> TLatencyGraph::Samples() const
{
    return std::span<const TLatencySample>(samples_).subspan(head_);
}

void TLatencyGraph::DataChanged()
{
    // The new version makes RefreshColumns fold every column again, so no dirty start is needed
    // any more.
    ++version_;
    ++changes_;
    dirtyFrom_ = std::numeric_limits<qint64>::max();
    Invalidate();
}

// Measured once from sample texts and kept until changeEvent resets it, because PlotRect asks for
// them in each MakeView.
const TLatencyGraph::TTextWidths& TLatencyGraph::TextWidths() const
{
    if (!textWidths_) {
        const QFontMetrics fm = fontMetrics();
        textWidths_ = TTextWidths{fm.horizontalAdvance(QStringLiteral("00000")),
                                  fm.horizontalAdvance(QStringLiteral("00:00:00")),
                                  fm.horizontalAdvance(QStringLiteral("30 Dec"))};
    }
    return *textWidths_;
}

QRect TLatencyGraph::PlotRect() const
{
    const QFontMetrics fm = fontMetrics();
    const int left = TextWidths().values + 10;
    // isVisibleTo asks whether the box would show once this widget does. isVisible would be false
    // in a window not yet shown, and the plot would get another top there.
    const int top = spanBox_->isVisibleTo(this) ? spanBox_->height() + 6 : fm.height() + 4;
    const int bottom = fm.height() + 8;
    const int right = 12;
    // At least one pixel each way, since the width and height are used as a column count and as
    // divisors.
    return QRect(left, top, std::max(1, width() - left - right), std::max(1, height() - top - bottom));
}

// Everything that data can change: the plot and the axes' labels, not the
// span box above them, which would otherwise repaint with every echo.
QRect TLatencyGraph::DataArea() const
{
    const int top = PlotRect().top();
    return QRect(0, top, width(), height() - top);
}

// Live samples in [from, to) that no bucket stands for. Raising `from` to bucketsEnd_ keeps an
// echo from being counted twice: with buckets up to 60'000, a request for 50'000 to 70'000 returns
// samples from 60'000 on. The samples must be in time order.
std::span<const TLatencySample> TLatencyGraph::RawInRange(qint64 from, qint64 to) const
{
    const auto live = Samples();
    from = std::max(from, bucketsEnd_);
    if (to <= from)
        return {};
    auto byTime = [](const TLatencySample& s, qint64 t) { return s.timeMs < t; };
    const auto first = std::lower_bound(live.begin(), live.end(), from, byTime);
    const auto last = std::lower_bound(first, live.end(), to, byTime);
    return live.subspan(first - live.begin(), last - first);
}

std::span<const TLatencyBucket> TLatencyGraph::BucketsOverlapping(qint64 from, qint64 to) const
{
    // Ranges are half-open, so a bucket that ends exactly at `from` is skipped and one that starts
    // at `to` is not reached. The searches need the buckets sorted by start, and their ends rising
    // in the same order.
    const auto first = std::partition_point(buckets_.begin(), buckets_.end(),
                                            [from](const TLatencyBucket& b) { return b.EndMs() <= from; });
    const auto last =
        std::partition_point(first, buckets_.end(), [to](const TLatencyBucket& b) { return b.startMs < to; });
    return std::span<const TLatencyBucket>(buckets_).subspan(first - buckets_.begin(), last - first);
}

int TLatencyGraph::MaxValueTicks(const TView& view) const
{
    return std::max(1, view.data.height() / kMinValueTickPixels);
}

// Derives the whole geometry anew from the current state and stores nothing, so painting, hovering
// and repaint planning agree as long as the state is the same. For folded columns the value scale
// is left at its default, as the highest reply is known only after RefreshColumns; paintEvent
// fills it in.
TLatencyGraph::TView TLatencyGraph::MakeView() const
{
    TView v;
    v.plot = PlotRect();
    // The lost strip and its gap take the top 8 + 3 rows, so a high reply cannot run into the lost
    // marks.
    v.data = v.plot.adjusted(0, kLostStrip + kStripGap, 0, 0);
    const auto live = RawInRange(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    auto largestOf = [](std::span<const TLatencySample> samples) {
        quint32 largest = 0;
        for (const TLatencySample& s : samples)
            if (!s.lost)
                largest = std::max(largest, s.tripUs);
        return largest;
    };

    if (mode_ == TGraphMode::Hops) {
        v.inView = Samples();
        // Each hop gets an equal slot whatever its time, and the bar fills 60 % of it. The grid is
        // left unset in this view.
        const double slot = double(v.plot.width()) / std::max<size_t>(v.inView.size(), 1);
        v.barWidth = std::clamp(slot * 0.6, 1.0, 40.0);
        v.perEcho = true;
        v.scale = NiceScale(largestOf(v.inView), MaxValueTicks(v));
        return v;
    }

    const int columns = v.plot.width();
    qint64 first = viewEnd_;
    qint64 last = viewEnd_;
    if (!live.empty() || !buckets_.empty()) {
        // Neutral start values for the minimum and maximum below. Without any data both ends stay
        // at viewEnd_.
        first = std::numeric_limits<qint64>::max();
        last = std::numeric_limits<qint64>::min();
    }
    if (!live.empty()) {
        first = live.front().timeMs;
        last = live.back().timeMs;
    }
    if (!buckets_.empty()) {
        first = std::min<qint64>(first, buckets_.front().startMs);
        // `last` is the last millisecond in use, while bucketsEnd_ is one past it.
        last = std::max(last, bucketsEnd_ - 1);
    }
    // The mean distance between echoes, taken as one second while there are fewer than two to
    // measure. Echoes at 0, 1000 and 4000 give 2000.
    qint64 liveInterval = 1000;
    if (live.size() >= 2)
        liveInterval =
            std::max<qint64>(1, (live.back().timeMs - live.front().timeMs) / qint64(live.size() - 1));

    if (span_ == TGraphSpan::All && viewEnd_ == 0) {
        // Half an echo's room at each end, so the first and last bars show whole.
        const qint64 pad = buckets_.empty() ? liveInterval / 2 + 1 : 0;
        const qint64 from = first - pad;
        const qint64 to = last + 1 + pad;
        v.grid = GridEndingAt(to, to - from, columns);
    } else {
        const qint64 end = viewEnd_ != 0 ? viewEnd_ : last + 1;
        // With a pinned end, All reaches from the first data to that end, or 1 ms if the data
        // starts later.
        const qint64 span = span_ == TGraphSpan::All ? std::max<qint64>(end - first, 1) : SpanLength(span_);
        v.grid = GridEndingAt(end, span, columns);
        if (viewEnd_ == 0) {
            // A following axis moves in steps of several columns, so most
            // echoes land in place and repaint only their own column.
            const qint64 step = v.grid.length * kShiftColumns;
            // The step is a multiple of the column length, so edges stay on multiples of it as
            // RefreshColumns needs. With columns of 600 ms and an end of 100'001, the plain grid
            // would end at 100'200; this one ends at 102'000, which leaves three free columns and
            // holds until the end passes 102'000.
            const qint64 to = CeilDiv(end, step) * step;
            v.grid.from = to - v.grid.length * v.grid.count;
        }
    }

    v.inView = RawInRange(v.grid.from, v.grid.To());
    const bool bucketsInView = !BucketsOverlapping(v.grid.from, v.grid.To()).empty();
    // Measured again from the echoes in view, as their pace may differ from the mean of all. With
    // fewer than two, the last bucket's length serves, or else the mean from above.
    if (v.inView.size() >= 2)
        v.interval = std::max<qint64>(1, (v.inView.back().timeMs - v.inView.front().timeMs) /
                                             qint64(v.inView.size() - 1));
    else if (!buckets_.empty())
        v.interval = buckets_.back().lengthMs;
    else
        v.interval = liveInterval;
    const double echoPixels = double(v.interval) / v.grid.length;
    // How many columns the median line may bridge. With an echo every 2 columns the gap is 5: one
    // missing echo leaves 4 columns and is bridged, two leave 6 and break the line.
    v.gap = std::max(2, int(std::ceil(2.5 * echoPixels)));
    // Single bars need a view without buckets, at most one echo for three columns, and enough
    // distance between them. A lone echo has no distance to measure, so that test is waived for
    // it. In 600 columns up to 200 echoes can be drawn singly.
    v.perEcho = !bucketsInView && v.inView.size() <= size_t(columns) / 3 &&
                (v.inView.size() <= 1 || echoPixels >= kMinEchoPixels);
    v.barWidth = std::clamp(echoPixels * 0.6, 1.0, 12.0);
    if (v.perEcho)
        v.scale = NiceScale(largestOf(v.inView), MaxValueTicks(v));
    return v;
}

qint64 TLatencyGraph::ViewFrom() const
{
    return MakeView().grid.from;
}

qint64 TLatencyGraph::ViewTo() const
{
    return MakeView().grid.To();
}

// A time outside the view gives a position outside the plot; nothing is clamped here.
double TLatencyGraph::XOfTime(qint64 ms) const
{
    const TView v = MakeView();
    return v.plot.left() + double(ms - v.grid.from) / v.grid.length;
}

double TLatencyGraph::YOf(const TView& view, quint32 us) const
{
    // A value above the scale is held at the top edge. With a top of 200'000 and 100 rows, a trip
    // of 50'000 has share 0.25 and lands 75 rows below the upper edge.
    const double share = std::min(1.0, double(us) / std::max<quint32>(view.scale.top, 1));
    return view.data.top() + view.data.height() * (1.0 - share);
}

int TLatencyGraph::RowOf(const TView& view, quint32 us) const
{
    // A trip of 0 comes out of YOf one row below the area, since bottom() is the last row inside
    // it; the clamp brings it back.
    return std::clamp(int(std::floor(YOf(view, us))), view.data.top(), view.data.bottom());
}

TLatencyBucket TLatencyGraph::Column(const TBucketGrid& grid, int index, TBucketAccumulator& scratch) const
{
    const qint64 start = grid.from + grid.length * index;
    const qint64 end = start + grid.length;
    return FoldColumn(start, grid.length, RawInRange(start, end), BucketsOverlapping(start, end), scratch);
}

// Brings cache_.columns up to date with the grid and lists in `changed` the indexes whose figures
// differ. Columns are known by their absolute number, time divided by length, so a cached one can
// be recognised after the axis has moved. Only new columns, those from the earliest appended echo
// on and those that lost dropped samples are folded again.
void TLatencyGraph::RefreshColumns(const TBucketGrid& grid, std::vector<int>& changed)
{
    changed.clear();
    const qint64 first = FloorDiv(grid.from, grid.length);
    const auto live = Samples();
    const qint64 front = live.empty() ? std::numeric_limits<qint64>::max() : live.front().timeMs;
    const bool reusable = cache_.length == grid.length && cache_.version == version_;
    // Columns that held samples dropped since the last paint.
    qint64 staleFrom = 0;
    qint64 staleTo = -1;
    if (reusable && front > cache_.front) {
        // From the column of the old first sample to that of the last millisecond before the new
        // one. With columns of 1000 ms, a front moving from 2300 to 5000 touches columns 2 to 4;
        // moving to 5400 it also touches 5, which lost only a part.
        staleFrom = FloorDiv(cache_.front, grid.length);
        staleTo = front == std::numeric_limits<qint64>::max() ? std::numeric_limits<qint64>::max()
                                                              : FloorDiv(front - 1, grid.length);
    }
    const qint64 dirtyColumn = dirtyFrom_ == std::numeric_limits<qint64>::max()
                                   ? std::numeric_limits<qint64>::max()
                                   : FloorDiv(dirtyFrom_, grid.length);

    // On the same grid the columns are folded again in place; after a move of
    // the axis they are shifted over from the old grid.
    const bool inPlace = reusable && cache_.first == first && cache_.columns.size() == size_t(grid.count);
    if (!inPlace)
        spareColumns_.resize(grid.count);
    std::vector<TLatencyBucket>& target = inPlace ? cache_.columns : spareColumns_;
    for (int i = 0; i < grid.count; ++i) {
        const qint64 number = first + i;
        // The column's place in the old cache: if that began at number 100 and the grid now begins
        // at 110, index 0 is found at 10.
        const qint64 j = number - cache_.first;
        const bool known = reusable && j >= 0 && j < qint64(cache_.columns.size());
        if (known && number < dirtyColumn && !(number >= staleFrom && number <= staleTo)) {
            if (!inPlace)
                target[i] = cache_.columns[j];
            continue;
        }
        TLatencyBucket column = Column(grid, i, scratch_);
        // Compared before the store below, because in place both are the same element. A column
        // whose new fold equals the old one is not reported and costs no drawing.
        if (!known || !(column == cache_.columns[j]))
            changed.push_back(i);
        target[i] = std::move(column);
    }
    if (!inPlace)
        std::swap(cache_.columns, spareColumns_);
    cache_.length = grid.length;
    cache_.first = first;
    cache_.version = version_;
    cache_.front = front;
    // Cleared only now that each column from the dirty start on has been folded.
    dirtyFrom_ = std::numeric_limits<qint64>::max();
}

// Marks as little as possible for repaint after an echo was appended. The checks go from cheap to
// costly, and each that finds the canvas outdated as a whole asks for the full data area. What
// remains is an echo that fits the painted axes and needs only its own surroundings.
void TLatencyGraph::ScheduleEchoRepaint(const TLatencySample& sample,
                                        const std::optional<TLatencySample>& dropped)
{
    // A hidden graph only stores: Qt sends it a full paint when it shows again.
    if (!isVisible())
        return;
    // So does a covered one. Even an area marked for repaint there costs the
    // repaint's look for what covers it, over every window above.
    if (coverage_.Covered()) {
        painted_.valid = false;
        return;
    }
    if (!canvas_.isNull() && sincePaint_.isValid() && sincePaint_.elapsed() > kCanvasKeepMs) {
        canvas_ = QImage();
        painted_.valid = false;
    }
    // In the hop view each new sample narrows the slots, so all bars move.
    if (!painted_.valid || mode_ == TGraphMode::Hops) {
        update(DataArea());
        return;
    }
    const TView v = MakeView();
    // This view already includes the new echo. A moved axis or another way of drawing changes all
    // columns, and single bars are redrawn together in any case.
    if (v.plot != painted_.plot || !SameGrid(v.grid, painted_.grid) || v.perEcho != painted_.perEcho ||
        v.perEcho) {
        update(DataArea());
        return;
    }
    // A new highest reply matters only if it asks for another scale; below the present top, its
    // column alone is enough.
    if (!sample.lost && sample.tripUs > painted_.largest &&
        !(NiceScale(sample.tripUs, MaxValueTicks(v)) == painted_.scale)) {
        update(DataArea());
        return;
    }
    // The same limits as RawInRange sets: an echo before the end of the buckets is not drawn, so
    // it needs no repaint.
    auto inView = [&](const TLatencySample& s) {
        return s.timeMs >= v.grid.from && s.timeMs < v.grid.To() && s.timeMs >= bucketsEnd_;
    };
    // The scale may shrink once the highest reply has gone.
    if (dropped && inView(*dropped) && !dropped->lost && dropped->tripUs >= painted_.largest) {
        update(DataArea());
        return;
    }
    // The echo's column, and the median line to the columns with replies
    // around it.
    const int reach = painted_.gap + 1;
    auto around = [&](const TLatencySample& s) {
        const int x = int(std::floor(v.plot.left() + double(s.timeMs - v.grid.from) / v.grid.length));
        update(QRect(x - reach, v.plot.top(), 2 * reach + 1, v.plot.height()).intersected(v.plot));
    };
    if (inView(sample))
        around(sample);
    if (dropped && inView(*dropped))
        around(*dropped);
}

bool TLatencyGraph::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = HoverText(help->pos());
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        // Handled in both cases, so the base class does not act on the tooltip request as well.
        return true;
    }
    return QWidget::event(event);
}

void TLatencyGraph::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::LocaleChange:
        // Widths and label images depend on the font, and the time texts on the locale. They must
        // go before the layout and the next paint use them.
        textWidths_.reset();
        labels_.clear();
        timeTexts_.clear();
        LayoutSpanBox();
        Invalidate();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

void TLatencyGraph::mouseMoveEvent(QMouseEvent* event)
{
    // Once a tooltip shows, it follows the mouse from echo to echo.
    if (QToolTip::isVisible()) {
        const QString text = HoverText(event->position().toPoint());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPosition().toPoint(), text, this);
    }
    QWidget::mouseMoveEvent(event);
}

void TLatencyGraph::resizeEvent(QResizeEvent* event)
{
    LayoutSpanBox();
    // No update() is needed, as Qt sends a paint event after a resize.
    painted_.valid = false;
    QWidget::resizeEvent(event);
}

void TLatencyGraph::hideEvent(QHideEvent* event)
{
    // A hidden graph gives its picture's memory back; the next paint makes a new one.
    canvas_ = QImage();
    painted_.valid = false;
    QWidget::hideEvent(event);
}

// Keeps the box in the upper right corner. The size is taken anew each time, since a font change
// alters the hint.
void TLatencyGraph::LayoutSpanBox()
{
    spanBox_->resize(spanBox_->sizeHint());
    spanBox_->move(std::max(0, width() - spanBox_->width() - 4), 2);
}

QSize TLatencyGraph::sizeHint() const
{
    return QSize(600, 200);
}

QSize TLatencyGraph::minimumSizeHint() const
{
    return QSize(160, 90);
}

QString TLatencyGraph::HoverText(const QPoint& pos) const
{
    const TView v = MakeView();
    if (pos.x() < v.plot.left() || pos.x() > v.plot.right() || pos.y() < v.plot.top() ||
        pos.y() > v.plot.bottom())
        return {};

    if (mode_ == TGraphMode::Hops) {
        if (v.inView.empty())
            return {};
        const double slot = double(v.plot.width()) / v.inView.size();
        // The minimum guards against rounding at the right edge. With 12 hops on 600 pixels a slot
        // is 50 wide, so 130 pixels from the left gives index 2, shown as hop 3.
        const size_t i = std::min(v.inView.size() - 1, size_t((pos.x() - v.plot.left()) / slot));
        return tr("Hop %1").arg(i + 1) + QLatin1Char('\n') + Outcome(v.inView[i], SlowUs());
    }

    // Over more than a day the time alone would be ambiguous.
    const bool withDate = v.grid.To() - v.grid.from > kDay;
    auto timeText = [&](qint64 ms) {
        return locale().toString(QDateTime::fromMSecsSinceEpoch(ms, zone_),
                                 withDate ? QStringLiteral("d MMM hh:mm:ss") : QStringLiteral("hh:mm:ss"));
    };
    auto echoText = [&](const TLatencySample& s) {
        return timeText(s.timeMs) + QLatin1Char('\n') + Outcome(s, SlowUs());
    };
    auto xOf = [&](qint64 t) { return v.plot.left() + double(t - v.grid.from) / v.grid.length; };

    if (v.perEcho) {
        // The time under the middle of the pixel, hence the half.
        const qint64 t = v.grid.from + qint64((pos.x() + 0.5 - v.plot.left()) * v.grid.length);
        auto it = std::lower_bound(v.inView.begin(), v.inView.end(), t,
                                   [](const TLatencySample& s, qint64 ms) { return s.timeMs < ms; });
        const TLatencySample* nearest = nullptr;
        // How far from an echo's centre the mouse still counts as on it: half the bar and 2
        // pixels, at least 3. A bar 6 wide is found within 5 pixels.
        double best = std::max(v.barWidth / 2 + 2, 3.0);
        // The nearest echo is either the first at or after the time or the one before it. At the
        // beginning the same one is tried twice, which changes nothing; at equal distance the
        // earlier echo wins.
        for (auto candidate : {it, it == v.inView.begin() ? it : it - 1}) {
            if (candidate == v.inView.end())
                continue;
            const double distance = std::abs(xOf(candidate->timeMs) - (pos.x() + 0.5));
            if (distance <= best) {
                best = distance;
                nearest = &*candidate;
            }
        }
        return nearest ? echoText(*nearest) : QString();
    }

    const int index = pos.x() - v.plot.left();
    const qint64 start = v.grid.from + v.grid.length * index;
    const auto raw = RawInRange(start, start + v.grid.length);
    TBucketAccumulator scratch;
    // Folded here rather than read from cache_, which is as old as the last paint and may lack
    // echoes that came since.
    const TLatencyBucket column = Column(v.grid, index, scratch);
    if (column.count == 0)
        return {};
    // A single raw echo can be named with its exact time. A bucket that holds one echo has only a
    // range to show.
    if (column.count == 1 && raw.size() == 1)
        return echoText(raw.front());

    QString text =
        timeText(column.startMs) + QStringLiteral(" \u2013 ") + timeText(column.EndMs()) + QLatin1Char('\n');
    text += column.count == 1 ? tr("1 echo") : tr("%1 echoes").arg(column.count);
    if (column.lost == 0)
        text += tr(", none lost");
    else if (column.lost == column.count)
        text += tr(", all lost");
    else
        text += tr(", %1 lost (%2 %)").arg(column.lost).arg(100.0 * column.lost / column.count, 0, 'f', 1);
    // Without a single reply there is no median, and the trip line is left out.
    if (column.medianUs)
        text += QLatin1Char('\n') +
                tr("min %1, median %2, max %3 ms")
                    .arg(TripText(*column.minUs), TripText(*column.medianUs), TripText(*column.maxUs));
    return text;
}

// Brings the canvas up to date and copies the exposed part. The columns must be folded before the
// scale is set, and the scale before the comparison with painted_, since a new highest reply can
// change the whole picture.
void TLatencyGraph::paintEvent(QPaintEvent* event)
{
    TView view = MakeView();
    quint32 largest = 0;
    const bool columns = mode_ == TGraphMode::Time && !view.perEcho;
    if (columns) {
        RefreshColumns(view.grid, changed_);
        for (const TLatencyBucket& c : cache_.columns)
            if (c.maxUs)
                largest = std::max(largest, *c.maxUs);
        view.scale = NiceScale(largest, MaxValueTicks(view));
    } else {
        for (const TLatencySample& s : view.inView)
            if (!s.lost)
                largest = std::max(largest, s.tripUs);
    }

    // The canvas can be kept only if everything that places a pixel is unchanged. The gap belongs
    // here too, as it decides where the median line breaks in columns whose own figures are the
    // same.
    const bool same = painted_.valid && canvas_.size() == size() && painted_.plot == view.plot &&
                      SameGrid(painted_.grid, view.grid) && painted_.perEcho == view.perEcho &&
                      painted_.scale == view.scale && painted_.gap == view.gap;
    if (!same || (!columns && painted_.changes != changes_)) {
        // The extra update() leads to one more paint that merely copies the canvas, unless
        // something changed in the meantime.
        RenderAll(view);
        // Asked for a strip, but the axes changed after all: show the rest too.
        if (!event->region().contains(DataArea()))
            update(DataArea());
    } else if (columns && !changed_.empty()) {
        // Only the columns whose figures changed, with the line to their neighbours.
        const QRect exposed = event->rect();
        size_t i = 0;
        while (i < changed_.size()) {
            size_t j = i;
            // Joins changed columns whose redrawn ranges meet, as each reaches gap + 1 columns to
            // both sides. With a gap of 5, changes at 100, 110 and 130 become two runs: 94 to 116
            // and 124 to 136.
            while (j + 1 < changed_.size() && changed_[j + 1] - changed_[j] <= 2 * view.gap + 2)
                ++j;
            const int first = std::max(0, changed_[i] - view.gap - 1);
            const int last = std::min(view.grid.count - 1, changed_[j] + view.gap + 1);
            RasterColumns(view, first, last);
            const QRect touched(view.plot.left() + first, view.plot.top(), last - first + 1,
                                view.plot.height());
            // The canvas is right already, but this paint may not copy that part to the screen, so
            // it is asked for again.
            if (!exposed.contains(touched))
                update(touched);
            i = j + 1;
        }
    }
    painted_.valid = true;
    // Taken down after the drawing, as ScheduleEchoRepaint and the next paint judge by it what the
    // canvas still shows.
    painted_.plot = view.plot;
    painted_.grid = view.grid;
    painted_.perEcho = view.perEcho;
    painted_.scale = view.scale;
    painted_.largest = largest;
    painted_.gap = view.gap;
    painted_.changes = changes_;

    sincePaint_.start();
    QPainter painter(this);
    for (const QRect& r : event->region())
        painter.drawImage(r.topLeft(), canvas_, r);
}

// Draws a text once and keeps its image. The reference holds only until the next call, which may
// empty the store or add to it, so callers draw the label before asking for another.
const QImage& TLatencyGraph::Label(const QString& text)
{
    auto it = labels_.find(text);
    if (it != labels_.end())
        return *it;
    if (labels_.size() > 512)
        labels_.clear();
    const QFontMetrics fm = fontMetrics();
    // At least one pixel wide, since an image without width is null and cannot be painted on.
    QImage image(std::max(1, fm.horizontalAdvance(text)), fm.height(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font());
    painter.setPen(kAxisText);
    painter.drawText(0, fm.ascent(), text);
    painter.end();
    return *labels_.insert(text, image);
}

// Draws everything in a fixed order: the grid rows and tick columns are worked out first, because
// RasterBackground reads them, and the plot is filled after the axes.
void TLatencyGraph::RenderAll(const TView& view)
{
    // The format of an opaque window's backing store, so a paint is a plain copy.
    if (canvas_.size() != size())
        canvas_ = QImage(size(), QImage::Format_RGB32);
    valueRows_.clear();
    // Counted in 64 bits: near the 32-bit limit the last addition would wrap around and the loop
    // would not end. Zero gets no grid row, as the axis line is there.
    for (quint64 v = view.scale.step; v <= view.scale.top; v += view.scale.step)
        valueRows_.push_back(int(std::floor(YOf(view, quint32(v)))));
    // A limit at or above the top has no row; -1 fails the range check in RasterBackground.
    slowRow_ = SlowUs() < view.scale.top ? int(std::floor(YOf(view, quint32(SlowUs())))) : -1;

    QPainter painter(&canvas_);
    painter.fillRect(canvas_.rect(), palette().window());
    RenderValueAxis(painter, view);
    // One flag per column for the vertical grid lines, set by RenderTimeAxis. In the hop view they
    // stay zero.
    tickColumn_.assign(size_t(std::max(view.plot.width(), 1)), 0);
    if (mode_ == TGraphMode::Hops)
        RenderHopAxis(painter, view);
    else
        RenderTimeAxis(painter, view);
    painter.setPen(kAxisLine);
    painter.drawLine(view.plot.left() - 1, view.plot.top(), view.plot.left() - 1, view.plot.bottom() + 1);
    painter.drawLine(view.plot.left() - 1, view.plot.bottom() + 1, view.plot.right(), view.plot.bottom() + 1);

    if (mode_ == TGraphMode::Time && !view.perEcho) {
        // The painter must let go of the canvas before its pixels are written directly.
        painter.end();
        RasterColumns(view, 0, view.grid.count - 1);
        return;
    }
    painter.end();
    RasterBackground(view, 0, view.plot.width() - 1);
    painter.begin(&canvas_);
    // Bars at the ends may stick out of the plot by half their width; the clip keeps them off the
    // axes.
    painter.setClipRect(view.plot);
    if (mode_ == TGraphMode::Hops)
        PaintHops(painter, view);
    else
        PaintEchoes(painter, view);
}

void TLatencyGraph::RenderValueAxis(QPainter& painter, const TView& view)
{
    const int labelRight = view.plot.left() - 5;
    for (quint64 v = 0; v <= view.scale.top; v += view.scale.step) {
        const QImage& label = Label(ValueLabel(quint32(v), view.scale.step));
        const int y = int(YOf(view, quint32(v)));
        painter.drawImage(labelRight - label.width(), y - label.height() / 2, label);
    }
    // The unit is centred in the space above the plot.
    const QImage& unit = Label(QStringLiteral("ms"));
    painter.drawImage(labelRight - unit.width(), (view.plot.top() - unit.height()) / 2, unit);
}

void TLatencyGraph::RenderTimeAxis(QPainter& painter, const TView& view)
{
    // Without data there is no span of time to label.
    if (Samples().empty() && buckets_.empty())
        return;
    const int withSeconds = TextWidths().withSeconds + kMinTimeTickPixels;
    const int other = TextWidths().dayMonth + kMinTimeTickPixels;
    const qint64 span = view.grid.To() - view.grid.from;
    const TTimeStep step = ChooseTimeStep(span, view.plot.width(), withSeconds, other);
    // The same tick reads differently under another step, with or without seconds for example, so
    // its stored text cannot be reused.
    if (!(step == timeTextStep_)) {
        timeTexts_.clear();
        timeTextStep_ = step;
    }
    const QLocale loc = locale();
    painter.setPen(kAxisLine);
    const int top = view.plot.bottom() + 4;
    for (qint64 t : TimeTicks(view.grid.from, view.grid.To(), step, zone_)) {
        const int column = int((t - view.grid.from) / view.grid.length);
        if (column < 0 || column >= int(tickColumn_.size()))
            continue;
        // Leaves the vertical grid line to RasterBackground, which can then restore it when a few
        // columns are redrawn.
        tickColumn_[column] = 1;
        auto text = timeTexts_.find(t);
        if (text == timeTexts_.end()) {
            if (timeTexts_.size() > 512)
                timeTexts_.clear();
            text = timeTexts_.insert(t, TimeLabel(t, step, zone_, loc));
        }
        const QImage& label = Label(*text);
        const int x = view.plot.left() + column;
        // Centred under the tick, but pushed inwards where it would leave the widget.
        const int left = std::clamp(x - label.width() / 2, 0, std::max(0, width() - label.width() - 2));
        painter.drawImage(left, top, label);
        painter.drawLine(x, view.plot.bottom() + 1, x, view.plot.bottom() + 3);
    }
}

void TLatencyGraph::RenderHopAxis(QPainter& painter, const TView& view)
{
    const size_t hops = view.inView.size();
    if (hops == 0)
        return;
    const double slot = double(view.plot.width()) / hops;
    const int labelWidth = fontMetrics().horizontalAdvance(QString::number(hops)) + 8;
    int every = 1;
    // Takes the first distance at which the widest number fits. With a slot of 20 pixels and
    // labels needing 24, every second hop is labelled; if none fits, the last candidate stays. Hop
    // 1 gets its label regardless.
    for (int candidate : {1, 2, 5, 10, 20, 50, 100}) {
        every = candidate;
        if (slot * candidate >= labelWidth)
            break;
    }
    const int top = view.plot.bottom() + 4;
    for (size_t i = 0; i < hops; ++i) {
        const int hop = int(i) + 1;
        if (hop % every != 0 && hop != 1)
            continue;
        const QImage& label = Label(QString::number(hop));
        const int x = int(view.plot.left() + (i + 0.5) * slot);
        painter.drawImage(x - label.width() / 2, top, label);
    }
}

// The plot's own pixels for columns first to last: white, the grid and the
// dashed slow-time line. Written directly, as thousands of one-pixel-wide
// strokes cost QPainter far more than the stores themselves.
void TLatencyGraph::RasterBackground(const TView& view, int first, int last)
{
    QRgb* bits = reinterpret_cast<QRgb*>(canvas_.bits());
    const qsizetype stride = canvas_.bytesPerLine() / qsizetype(sizeof(QRgb));
    const QRgb white = kPlotBackground.rgb();
    const QRgb grid = kGridLine.rgb();
    const QRgb slow = slow_.rgb();
    const int top = view.plot.top();
    const int bottom = view.plot.bottom();
    // Later layers cover earlier ones: white, the rows, the tick columns and finally the slow
    // line.
    for (int y = top; y <= bottom; ++y)
        std::fill(bits + y * stride + view.plot.left() + first,
                  bits + y * stride + view.plot.left() + last + 1, white);
    for (int row : valueRows_)
        if (row >= top && row <= bottom)
            std::fill(bits + row * stride + view.plot.left() + first,
                      bits + row * stride + view.plot.left() + last + 1, grid);
    for (int i = first; i <= last; ++i) {
        const int x = view.plot.left() + i;
        if (i < int(tickColumn_.size()) && tickColumn_[i])
            for (int y = top; y <= bottom; ++y)
                bits[y * stride + x] = grid;
        // The dashes are counted from the plot's left edge, not from `first`, so a partial redraw
        // continues the same pattern: columns 0 to 3 on, 4 and 5 off, 6 on again.
        if (slowRow_ >= top && slowRow_ <= bottom && i % kDashPeriod < kDashOn)
            bits[slowRow_ * stride + x] = slow;
    }
}

// Columns first to last of the folded view: the background, the lost share
// along the top, the band from min to max, and the median line, two pixels
// thick, bridging short runs of empty columns. Each pixel depends only on
// the columns near it, so redrawing a few columns gives what a full drawing gives.
void TLatencyGraph::RasterColumns(const TView& view, int first, int last)
{
    if (first > last)
        return;
    // Has to come first: the band is blended over what is there, and a second blend on old pixels
    // would darken it.
    RasterBackground(view, first, last);
    QRgb* bits = reinterpret_cast<QRgb*>(canvas_.bits());
    const qsizetype stride = canvas_.bytesPerLine() / qsizetype(sizeof(QRgb));
    const QRgb normal = normal_.rgb();
    const QRgb slow = slow_.rgb();
    const QRgb heavy = error_.rgb();
    const quint64 slowUs = SlowUs();
    const QRgb pale = paleError_.rgb();
    const int left = view.plot.left();
    const int top = view.plot.top();
    const std::vector<TLatencyBucket>& columns = cache_.columns;

    for (int i = first; i <= last; ++i) {
        const TLatencyBucket& c = columns[i];
        if (c.count == 0)
            continue;
        const int x = left + i;
        if (c.lost > 0) {
            // The square root lifts small shares: 1 % is a third of the strip.
            const double share = double(c.lost) / c.count;
            // A quarter lost gives 4 of the 8 rows and a full loss all 8; two rows are the least,
            // so that a rare loss can still be seen.
            const int h = std::max(2, int(std::lround(kLostStrip * std::sqrt(share))));
            const QRgb colour = share >= kHeavyLoss ? heavy : pale;
            for (int y = top; y < top + h; ++y)
                bits[y * stride + x] = colour;
        }
        // With all replies equal there is no spread to fill, and the median line alone shows them.
        if (c.medianUs && *c.maxUs > *c.minUs) {
            const int lowest = RowOf(view, *c.minUs);
            for (int y = RowOf(view, *c.maxUs); y <= lowest; ++y)
                bits[y * stride + x] = Blend(bits[y * stride + x], normal, kBandAlpha);
        }
    }

    // One column of the median line, from one row to the other in either order, and one row more
    // for the thickness. It is cut to the data area so it cannot reach the lost strip or the axis.
    auto run = [&](int x, int y0, int y1, QRgb colour) {
        const int from = std::max(std::min(y0, y1), view.data.top());
        const int to = std::min(std::max(y0, y1) + 1, view.data.bottom());
        for (int y = from; y <= to; ++y)
            bits[y * stride + x] = colour;
    };
    // Looks beyond the redrawn columns, since a line crossing them may start or end up to a gap
    // away. Only pixels from first to last are written.
    const int scanFrom = std::max(0, first - view.gap - 1);
    const int scanTo = std::min(view.grid.count - 1, last + view.gap + 1);
    int previous = -1;
    int previousRow = 0;
    for (int i = scanFrom; i <= scanTo; ++i) {
        const TLatencyBucket& c = columns[i];
        if (!c.medianUs)
            continue;
        const int row = RowOf(view, *c.medianUs);
        const QRgb colour = *c.medianUs >= slowUs ? slow : normal;
        if (previous >= 0 && i - previous <= view.gap) {
            const int steps = i - previous;
            // Each column covers the rows between its two ends of the slope, so a steep line has
            // no holes. From row 100 to 110 over 5 columns, the first spans 100 to 102 and the
            // next 102 to 104. The colour is that of the right end.
            for (int k = previous + 1; k <= i; ++k) {
                if (k < first || k > last)
                    continue;
                const int y0 = previousRow + (row - previousRow) * (k - 1 - previous) / steps;
                const int y1 = previousRow + (row - previousRow) * (k - previous) / steps;
                run(left + k, y0, y1, colour);
            }
        } else if (i >= first && i <= last) {
            // With no neighbour near enough on the left, the column starts a new line with a dot
            // of its own.
            run(left + i, row, row, colour);
        }
        previous = i;
        previousRow = row;
    }
}

// Sorts the bars into three lists by outcome, so each colour is set once and drawn in one call.
// The lists are members and keep their storage from paint to paint.
void TLatencyGraph::PaintEchoes(QPainter& painter, const TView& view)
{
    rects_.clear();
    slowRects_.clear();
    lostRects_.clear();
    // The edge just below the area, as bottom() is the last row inside it.
    const double base = view.data.bottom() + 1;
    for (const TLatencySample& s : view.inView) {
        const double x = view.plot.left() + double(s.timeMs - view.grid.from) / view.grid.length;
        const double left = x - view.barWidth / 2;
        if (s.lost) {
            // At least two pixels wide, so a loss stands out even where the bars are thin.
            lostRects_.emplace_back(left, view.plot.top(), std::max(view.barWidth, 2.0), kLostStrip);
            continue;
        }
        // Even a 0 ms reply shows as a stub, unlike an echo never sent.
        const double y = std::min(YOf(view, s.tripUs), base - 2);
        (s.tripUs >= SlowUs() ? slowRects_ : rects_).emplace_back(left, y, view.barWidth, base - y);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(normal_);
    painter.drawRects(rects_.data(), int(rects_.size()));
    painter.setBrush(slow_);
    painter.drawRects(slowRects_.data(), int(slowRects_.size()));
    painter.setBrush(error_);
    painter.drawRects(lostRects_.data(), int(lostRects_.size()));
}

void TLatencyGraph::PaintHops(QPainter& painter, const TView& view)
{
    rects_.clear();
    slowRects_.clear();
    lostRects_.clear();
    const size_t hops = view.inView.size();
    // Must match the slot in MakeView, which sets the bar width, and the one in HoverText, which
    // finds the hop under the mouse.
    const double slot = double(view.plot.width()) / std::max<size_t>(hops, 1);
    const double base = view.data.bottom() + 1;
    for (size_t i = 0; i < hops; ++i) {
        const TLatencySample& s = view.inView[i];
        const double left = view.plot.left() + (i + 0.5) * slot - view.barWidth / 2;
        if (s.lost) {
            lostRects_.emplace_back(left, view.plot.top(), view.barWidth, kLostStrip);
            continue;
        }
        // At least two pixels high, so a hop that answered at once still shows a bar.
        const double y = std::min(YOf(view, s.tripUs), base - 2);
        (s.tripUs >= SlowUs() ? slowRects_ : rects_).emplace_back(left, y, view.barWidth, base - y);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(normal_);
    painter.drawRects(rects_.data(), int(rects_.size()));
    painter.setBrush(slow_);
    painter.drawRects(slowRects_.data(), int(slowRects_.size()));
    painter.setBrush(error_);
    painter.drawRects(lostRects_.data(), int(lostRects_.size()));
}

} // namespace kelvaro
