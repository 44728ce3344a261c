/*
 * Makes one web relay per parameter in relayOrder, registers them all with the web view's options,
 * then ties each to its parameter through the attachment class matching the relay's class. Relays
 * and attachments stay in step by position: attachment n, relay n and order[n] all belong to the
 * same parameter. On destruction the attachments go first, then the relays, each from the last
 * made back to the first.
 */
#include "PageBindings.h"

namespace ambertide
{
//==============================================================================
static PageBindings::Relay createRelay (const ParameterInfo& info)
{
    // Number and whole-number parameters leave the switch and get a slider below.
    switch (info.kind)
    {
        case ParameterKind::toggle: return std::make_unique<juce::WebToggleButtonRelay> (info.id);
        case ParameterKind::choice: return std::make_unique<juce::WebComboBoxRelay> (info.id);
        case ParameterKind::number:
        case ParameterKind::wholeNumber: break;
    }

    return std::make_unique<juce::WebSliderRelay> (info.id);
}

/** Makes the attachment class that belongs to a relay's class. */
struct AttachmentMaker
{
    juce::RangedAudioParameter& parameter;

    PageBindings::Attachment operator() (const std::unique_ptr<juce::WebSliderRelay>& relay) const
    {
        return std::make_unique<juce::WebSliderParameterAttachment> (parameter, *relay, nullptr);
    }

    PageBindings::Attachment operator() (const std::unique_ptr<juce::WebToggleButtonRelay>& relay) const
    {
        return std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter, *relay, nullptr);
    }

    PageBindings::Attachment operator() (const std::unique_ptr<juce::WebComboBoxRelay>& relay) const
    {
        return std::make_unique<juce::WebComboBoxParameterAttachment> (parameter, *relay, nullptr);
    }
};

//==============================================================================
PageBindings::PageBindings()
{
    for (auto parameter : order)
        relays.push_back (createRelay (infoFor (parameter)));
}

PageBindings::~PageBindings()
{
    detach();

    // Popping from the back destroys the relays in reverse of the order they were made in.
    while (! relays.empty())
        relays.pop_back();
}

juce::WebBrowserComponent::Options PageBindings::addRelaysTo (juce::WebBrowserComponent::Options options) const
{
    for (const auto& relay : relays)
        options = std::visit ([&options] (const auto& r) { return options.withOptionsFrom (*r); }, relay);

    return options;
}

void PageBindings::attach (juce::AudioProcessorValueTreeState& parameters)
{
    // A second attach without a detach in between would trip this assertion.
    jassert (attachments.empty());

    for (size_t row = 0; row < relays.size(); ++row)
    {
        auto& parameter = *parameters.getParameter (infoFor (order[row]).id);
        // std::visit picks the AttachmentMaker overload by the relay's alternative, so the
        // attachment's class always matches the relay's.
        attachments.push_back (std::visit (AttachmentMaker { parameter }, relays[row]));
    }
}

// Last attached, first detached.
void PageBindings::detach()
{
    // Popping from the back destroys the attachments in reverse of attach order.
    while (! attachments.empty())
        attachments.pop_back();
}
} // namespace ambertide
