// The attachment list: keys, the "Select Attachment" dialog, files dropped on the window,
// and the current directory around each key.
#include "AppFixture.h"

#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QUrl>

// SetUp starts the windows for every test. Other is a second temporary directory that holds the
// attachment files, apart from the executable directory.
class AttachmentsTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(Other.isValid());
        Start();
    }
    QStringList Entries() const
    {
        QStringList items;
        for (int i = 0; i < F1->ListBox1->count(); ++i)
            items << F1->ListBox1->item(i)->text();
        return items;
    }
    QString MakeFile(const QString& Name)
    {
        // The canonical form makes the paths string-equal to the entries the window lists.
        const QString path = QDir(Other.path()).canonicalPath() + "/" + Name;
        WriteFile(path.toStdString(), "data");
        return path;
    }
    void Drop(QWidget* Target, const QList<QUrl>& Urls)
    {
        QMimeData data;
        data.setUrls(Urls);
        // The drag-enter event must be accepted, as in a real drag, before the drop follows.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Target, &dropped);
    }

    QTemporaryDir Other;
};

TEST_F(AttachmentsTest, InsertAddsChosenFileAndKeepsCurrentDirectory)
{
    const QString first = MakeFile("report.pdf");
    const QString before = QDir::currentPath();
    QString title;
    ModalDriver driver;
    // The first action answers the dialog opened by Insert; the second answers the one opened by
    // Shift+Insert.
    driver.Then([&](QWidget* W) {
        auto* dialog = qobject_cast<QFileDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        title = dialog->windowTitle();
        // Whatever the dialog does to the current directory is undone by the key handler.
        QDir::setCurrent(Other.path());
        // As the user does: type the file's full name into the name field and confirm.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(first);
        static_cast<QDialog*>(dialog)->accept();
    });
    QString remembered;
    driver.Then([&](QWidget* W) {
        auto* dialog = qobject_cast<QFileDialog*>(W);
        ASSERT_NE(dialog, nullptr);
        remembered = dialog->selectedFiles().value(0);
        QDir::setCurrent(Other.path());
        dialog->reject();
    });
    // keyClick returns only after the driver has closed the dialog, so the chosen file is already
    // listed when the next line runs.
    QTest::keyClick(F1->ListBox1, Qt::Key_Insert);
    EXPECT_EQ(title, "Select Attachment");
    EXPECT_EQ(Entries(), QStringList{first});
    // The current directory matches its value from before the key, even though the action changed
    // it.
    EXPECT_EQ(QDir::currentPath(), before);

    // The dialog reopens with the last chosen file selected.
    QTest::keyClick(F1->ListBox1, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(remembered, first);
    EXPECT_EQ(Entries(), QStringList{first}) << "Cancel adds nothing";
    EXPECT_EQ(QDir::currentPath(), before);
    EXPECT_TRUE(driver.Done());
}

TEST_F(AttachmentsTest, DeleteRemovesOnlyTheSelectedEntry)
{
    const QString a = MakeFile("a.txt"), b = MakeFile("b.txt"), c = MakeFile("c.txt");
    Drop(F1.get(), {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
    const QString before = QDir::currentPath();

    // With no current row, Delete removes nothing, and Down only moves the selection.
    QTest::keyClick(F1->ListBox1, Qt::Key_Delete);
    EXPECT_EQ(Entries(), (QStringList{a, b, c})) << "nothing selected, nothing removed";

    QTest::keyClick(F1->ListBox1, Qt::Key_Down);
    EXPECT_EQ(Entries(), (QStringList{a, b, c}));
    EXPECT_EQ(QDir::currentPath(), before);

    F1->ListBox1->setCurrentRow(1);
    QTest::keyClick(F1->ListBox1, Qt::Key_Delete);
    EXPECT_EQ(Entries(), (QStringList{a, c}));
    // After a deletion no entry is selected, so a second Delete removes nothing.
    QTest::keyClick(F1->ListBox1, Qt::Key_Delete);
    EXPECT_EQ(Entries(), (QStringList{a, c})) << "the deleted entry's selection does not pass on";
    EXPECT_EQ(QDir::currentPath(), before);
}

TEST_F(AttachmentsTest, DroppedFilesArriveInOrderAnywhereOnTheWindow)
{
    const QString a = MakeFile("one.txt"), b = MakeFile("two.txt"), c = MakeFile("three.txt");
    const QString folder = QDir(Other.path()).canonicalPath();
    // Drops on the window and on either editor's viewport all add to the list in URL order,
    // folders included, and insert no text.
    Drop(F1.get(), {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b), QUrl::fromLocalFile(c)});
    Drop(F1->Memo1->viewport(), {QUrl::fromLocalFile(folder), QUrl::fromLocalFile(a)});
    Drop(F1->memo2->viewport(), {QUrl::fromLocalFile(a)});
    EXPECT_EQ(Entries(), (QStringList{a, b, c, folder, a, a}));
    EXPECT_TRUE(F1->Memo1->toPlainText().isEmpty()) << "a dropped file is not text";
    EXPECT_TRUE(F1->memo2->toPlainText().isEmpty());
}
