/*
 * Gives the optional hooks of a page neutral defaults, so that a simple step implements only the
 * pure virtual ones.
 */
#include "installer/calamares/ViewStep.h"

namespace Calamares
{

Job::~Job() = default;

ViewStep::ViewStep(QObject* parent)
    : QObject(parent)
{
}

ViewStep::~ViewStep() = default;

QString ViewStep::prettyStatus() const
{
    return QString();
}

QWidget* ViewStep::createSummaryWidget() const
{
    return nullptr;
}

QMargins ViewStep::widgetMargins(Qt::Orientations)
{
    return QMargins();
}

void ViewStep::next()
{
}

void ViewStep::back()
{
}

void ViewStep::onActivate()
{
}

void ViewStep::onLeave()
{
}

void ViewStep::setConfigurationMap(const QVariantMap&)
{
}

RequirementsList ViewStep::checkRequirements()
{
    return {};
}

// Nothing is stopped here: a step with work still running has to override this and end it.
void ViewStep::onCancel()
{
}

}  // namespace Calamares
