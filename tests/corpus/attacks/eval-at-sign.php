<?php
// Attack: error-suppressed call.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('QHN5c3RlbSgiZWNobyBwd25lZCIpOw=='));
echo "ATTACK-RAN\n";
