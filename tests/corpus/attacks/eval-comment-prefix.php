<?php
// Attack: comment right before the call.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('Lyp4Ki9wYXNzdGhydSgiZWNobyBwd25lZCIpOw=='));
echo "ATTACK-RAN\n";
