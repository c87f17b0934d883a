#include "TestSupport.h"

#include <QFile>
#include <stdexcept>

namespace kelvaro::test {

TBoxRecorder::TBoxRecorder()
{
    previous_ = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
        seen.append(r);
        if (!answers.isEmpty())
            return answers.takeFirst();
        return r.escapeButton;
    });
}

TBoxRecorder::~TBoxRecorder()
{
    SetMessageBoxHandler(previous_);
}

QString ReadTextFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

void WriteTextFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(content);
}

}  // namespace kelvaro::test
