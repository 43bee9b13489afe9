#include "shell/qiplineedit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "update/qt_test_app.h"

namespace {

class QIPLineEditTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::qtApp(); }

    void SetUp() override {
        edit_.resize(300, 40);
        edit_.show();
        QApplication::setActiveWindow(&edit_);
        fields_ = edit_.findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(fields_.size(), 4);
        fields_[0]->setFocus();
        ASSERT_TRUE(testing_support::waitFor([&] { return fields_[0]->hasFocus(); }));
    }

    // Types keys into whichever field has the focus.
    void type(const QString& keys) {
        for (QChar c : keys) {
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr);
            QTest::keyClick(target, c.toLatin1());
        }
    }
    int focused() {
        return edit_.fieldIndex(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
    }

    QIPLineEdit edit_;
    QList<QLineEdit*> fields_;
};

TEST_F(QIPLineEditTest, UntouchedEditorReadsAsDots) {
    EXPECT_EQ(edit_.ipAddress(), "...");
    EXPECT_TRUE(edit_.isReadOnly());
}

TEST_F(QIPLineEditTest, NumberTooLargeMovesOnAndDropsTheDigit) {
    type("300");
    EXPECT_EQ(fields_[0]->text(), "30");
    EXPECT_EQ(focused(), 1);
    EXPECT_EQ(fields_[1]->text(), "");
}

TEST_F(QIPLineEditTest, FullFieldKeepsFocusUntilTheNextDigit) {
    type("255");
    EXPECT_EQ(fields_[0]->text(), "255");
    EXPECT_EQ(focused(), 0);
    type("7");
    EXPECT_EQ(focused(), 1);
    EXPECT_EQ(fields_[0]->text(), "255");
    EXPECT_EQ(fields_[1]->text(), "");
}

TEST_F(QIPLineEditTest, TypingAWholeAddress) {
    type("192.168.1.20");
    EXPECT_EQ(edit_.ipAddress(), "192.168.1.20");
    EXPECT_EQ(focused(), 3);
}

TEST_F(QIPLineEditTest, BackspaceAtTheStartGoesBack) {
    type("10.");
    ASSERT_EQ(focused(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_EQ(focused(), 0);
}

TEST_F(QIPLineEditTest, SetIpAddressTakesOnlyValidAddresses) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"10.0.0.5", true},   {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"a.b.c.d", false},        {" 1.2.3.4", false},  {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QIPLineEdit::isValidIpAddress(c.text), c.valid);
    }
    edit_.setIpAddress("256.1.1.1");
    EXPECT_EQ(edit_.ipAddress(), "...");
    edit_.setIpAddress("10.0.0.5");
    EXPECT_EQ(edit_.ipAddress(), "10.0.0.5");
}

}  // namespace
