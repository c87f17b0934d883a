#pragma once
// A settings document in a temporary folder, pointed at by the settings path.
#include "document/SettingsDocument.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kelvaro::test {

class TSettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("kelvaro.XML"));
        SetSettingsPathOverride(path_);
    }
    void TearDown() override { SetSettingsPathOverride({}); }

    QTemporaryDir dir_;
    QString path_;
};

}  // namespace kelvaro::test
