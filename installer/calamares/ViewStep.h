#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

class QWidget;

namespace Calamares
{

// One unit of installation work that a view step hands to the installer.
class Job
{
public:
    virtual ~Job();

    virtual QString prettyName() const = 0;
    // Does the work; false when it failed.
    virtual bool exec() = 0;
};

using job_ptr = QSharedPointer<Job>;
using JobList = QList<job_ptr>;

// One condition that must (or should) hold before the installation may go on.
struct RequirementEntry
{
    QString name;
    bool satisfied = true;
    bool mandatory = false;
};

using RequirementsList = QList<RequirementEntry>;

// A page of the installer. The host owns the step, shows its widget, asks it whether
// Next and Back may be pressed and tells it when the page is entered, left or when
// the whole installation is cancelled. A step that changes its mind about Next emits
// nextStatusChanged so that the host asks again.
class ViewStep : public QObject
{
    Q_OBJECT
public:
    explicit ViewStep(QObject* parent = nullptr);
    ~ViewStep() override;

    virtual QString prettyName() const = 0;
    virtual QString prettyStatus() const;
    // A widget for the summary page; the caller owns it. None by default.
    virtual QWidget* createSummaryWidget() const;
    virtual QWidget* widget() = 0;
    virtual QMargins widgetMargins(Qt::Orientations panelSides);

    // Move between sub-pages of a step that has several; one page has nothing to do.
    virtual void next();
    virtual void back();

    virtual bool isNextEnabled() const = 0;
    virtual bool isBackEnabled() const = 0;
    virtual bool isAtBeginning() const = 0;
    virtual bool isAtEnd() const = 0;

    virtual void onActivate();
    virtual void onLeave();

    virtual JobList jobs() const = 0;

    virtual void setConfigurationMap(const QVariantMap& configurationMap);
    virtual RequirementsList checkRequirements();

    virtual void onCancel();

signals:
    void nextStatusChanged(bool enabled);
};

}  // namespace Calamares
