#pragma once

#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>
#include <variant>
#include <vector>

namespace ambertide
{
//==============================================================================
/** What ties the page's controls to the parameters: for each parameter one relay,
    named by the parameter's ID, and one attachment that keeps relay and parameter
    in step. A switch is a toggle on the page, a choice a combo box, any number a
    slider.

    The editor makes the relays, offers them to its web view, and only then
    attaches them; it detaches them before the web view goes, and the relays go last.
*/
class PageBindings
{
public:
    /** The order in which the relays are made, offered and attached. */
    static constexpr const auto& order = relayOrder;

    PageBindings();
    ~PageBindings();

    /** The given options with every relay registered, in binding order. */
    juce::WebBrowserComponent::Options addRelaysTo (juce::WebBrowserComponent::Options) const;

    void attach (juce::AudioProcessorValueTreeState&);
    void detach();

    using Relay = std::variant<std::unique_ptr<juce::WebSliderRelay>,
                               std::unique_ptr<juce::WebToggleButtonRelay>,
                               std::unique_ptr<juce::WebComboBoxRelay>>;
    using Attachment = std::variant<std::unique_ptr<juce::WebSliderParameterAttachment>,
                                    std::unique_ptr<juce::WebToggleButtonParameterAttachment>,
                                    std::unique_ptr<juce::WebComboBoxParameterAttachment>>;

    const std::vector<Relay>& getRelays() const            { return relays; }
    const std::vector<Attachment>& getAttachments() const  { return attachments; }

private:
    std::vector<Relay> relays;
    std::vector<Attachment> attachments;

    JUCE_DECLARE_NON_COPYABLE (PageBindings)
};

static_assert (PageBindings::order.size() == parameterTable.size());
} // namespace ambertide
