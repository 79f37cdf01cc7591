<?php
// Look-alike: PHPMailer SMTP class.
// place: vendor/phpmailer/phpmailer/src/SMTP.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('127.0.0.1', 25, $e, $m, 1);
echo "BENIGN-OK\n";
