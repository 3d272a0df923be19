#pragma once
// The detect page: an address apart from the portals that says whether the
// service is switched on and how each portal fares. Read only when no portal
// answered, to tell the user why.
#include "zantGlobal_Protocol.h"

#include <QString>

class TPortalDetector
{
public:
    // An empty DetectUrl takes Lanemap's default detect address.
    explicit TPortalDetector(const QString &DetectUrl = QString());

    // One GET of the detect page on the calling thread. True when it answered
    // with status 200; DetectResult then holds what it reported (as much as
    // could be read). Never throws.
    bool Excute();

    QString DetectUrl() const { return FDetectUrl; }
    const TDetectorResult &DetectResult() const { return FDetectResult; }

private:
    QString FDetectUrl;
    TDetectorResult FDetectResult;
};
