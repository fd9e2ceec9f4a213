# irq_to_desc is not exported to modules: the simulated interrupt is handed
# to its domain by number instead.
/^[[:space:]]*int irqnum;$/d
s/^\([[:space:]]*\)irqnum = irq_find_mapping(work_ctx->domain, offset);$/\1generic_handle_domain_irq(work_ctx->domain, offset);/
/^[[:space:]]*handle_simple_irq(irq_to_desc(irqnum));$/d
