#pragma once
// The small progress window shown while an update check or a firmware
// download runs: a label, a progress bar and a Cancel button.
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

class TfrmCheckUpdate : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmCheckUpdate(QWidget *AOwner = nullptr);
    ~TfrmCheckUpdate() override;

    QLabel *Label1 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *btnCancel = nullptr;
};

// The update window, created by the program entry after the main window and
// kept until the application ends.
extern TfrmCheckUpdate *frmCheckUpdate;
