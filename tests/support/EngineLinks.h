#pragma once
// The engine's part of the program's wiring (TAppWiring in the shell), for
// the hosts and tests that run the engine without a window: the session's
// granted speed, trial offers and traffic readings go to the downloads, the
// trial's reports to the session. Header only, so that a host program that
// has no test support can use it too.
//
// Threads: create and destroy on the UI thread, after both modules and before
// either goes.
#include "DownData.h"
#include "DownTaste.h"
#include "TelnetData.h"

class TEngineLinks
{
public:
    TEngineLinks(TTelnetDataDM *Session, TDownDataDM *Downloads) : FSession(Session), FDownloads(Downloads)
    {
        FSession->OnGrantedSpeed.Set([Downloads](double Speed) { Downloads->SetRatedTotalDownSpeed(Speed); });
        FSession->OnTasteOffer.Set([Downloads](const TTasteDown &Offer) { Downloads->ApplyTasteOffer(Offer); });
        FSession->OnReadTraffic.Set([Downloads](double &Actual, QString &Traffic) {
            Actual = Downloads->ActualTotalDownSpeed();
            Traffic = Downloads->TrafficInfo();
        });
        if (TDownTaste *taste = FDownloads->DownTaste())
            taste->OnReport.Set([Session](int Action, const QString &ObjectId) {
                Session->AddObjectCount(Action, ObjectId, true);
            });
    }
    ~TEngineLinks()
    {
        if (TDownTaste *taste = FDownloads->DownTaste())
            taste->OnReport.Clear();
        FSession->OnGrantedSpeed.Clear();
        FSession->OnTasteOffer.Clear();
        FSession->OnReadTraffic.Clear();
    }
    TEngineLinks(const TEngineLinks &) = delete;
    TEngineLinks &operator=(const TEngineLinks &) = delete;

private:
    TTelnetDataDM *const FSession;
    TDownDataDM *const FDownloads;
};
